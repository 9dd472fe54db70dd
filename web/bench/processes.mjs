// What the browser benchmarks read of the machine from /proc: the load average they print beside their
// figures, and the processes below this one (the browser's) whose CPU and memory they add up.
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { basename } from 'node:path';

const ticks = 100; // clock ticks per second of /proc/<pid>/stat

/** The CPU seconds `pid` has used, its ended threads included. */
export function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / ticks;
  } catch {
    return 0;
  }
}

export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/** Every process below `root` (the browser's processes are children of this node process). */
export function descendants(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // the process ended meanwhile
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      found.push(child);
      walk(child);
    }
  };
  walk(root);
  return found;
}

/** The WebKit web processes below `root`: the pages of a window or a MiniBrowser this process started. */
export function webProcesses(root) {
  return descendants(root).filter((pid) => {
    try {
      return basename(readlinkSync(`/proc/${pid}/exe`)) === 'WebKitWebProcess';
    } catch {
      return false; // ended meanwhile
    }
  });
}

/**
 * Memory of `pids` in MB: `pss` shares every page among the processes that map it (the browser's processes
 * all map the same large executable, which a sum of resident sizes counts once per process), `anon` is the
 * memory each process holds of its own (heaps, buffers), `rss` the plain sum of resident sizes.
 */
export function memoryMb(pids, each = null) {
  const total = { pss: 0, anon: 0, rss: 0 };
  for (const pid of pids) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0) / 1024;
      total.pss += field('Pss');
      total.anon += field('Anonymous');
      total.rss += field('Rss');
      // `each`, when given, collects every process's own memory under its pid.
      each?.set(pid, field('Anonymous'));
    } catch {
      // ended meanwhile
    }
  }
  return total;
}

/** A switch's value in a command line, whether its arguments are apart by NULs or by spaces. */
const switchValue = (line, name) => new RegExp(`(?:^|[\\s\\0])--${name}=([^\\s\\0]+)`).exec(line)?.[1];

/**
 * The kind of a browser process: "renderer", "gpu-process", "zygote", "utility network" (a utility with the
 * first word of its service), or "browser" for the main one. Chromium rewrites the command line of every
 * process it starts into one text with spaces, so its arguments are not apart by NULs there.
 */
export function processKind(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    const type = switchValue(line, 'type');
    if (!type) return 'browser';
    const service = type === 'utility' ? switchValue(line, 'utility-sub-type')?.split('.')[0] : undefined;
    return service ? `${type} ${service}` : type;
  } catch {
    return 'ended';
  }
}
