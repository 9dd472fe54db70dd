// Types of the program launcher for the TypeScript tests that import it.
export declare const webDir: string;
export declare const programPath: string;
export declare function freePort(): Promise<number>;
export declare function sleep(ms: number): Promise<void>;
export declare function waitFor<T>(
  what: string,
  predicate: () => T | Promise<T>,
  timeoutMs?: number,
  intervalMs?: number,
): Promise<NonNullable<T>>;
export declare class ProgramRun {
  constructor(options: { port: number; simDir?: string; work: string; index?: number; env?: Record<string, string> });
  port: number;
  output: string;
  url: URL;
  origin: string;
  token: string;
  ready(): Promise<ProgramRun>;
  fetch(url: string, init?: RequestInit): Promise<Response>;
  command(name: string, args?: Record<string, unknown>): Promise<{ status: number; text: string }>;
  call(name: string, args?: Record<string, unknown>): Promise<any>;
  stop(): Promise<void>;
}
export declare function servesFrontEnd(run: ProgramRun): Promise<boolean>;
export declare const chromiumPath: string;
export declare const browserArgs: string[];
export declare function openBrowser(
  chromium: unknown,
  profile: string,
  problems: string[],
  options?: { webgl?: boolean },
): Promise<{ context: any; page: any }>;
export declare function watchPage(page: unknown, problems: string[]): void;
