// `desktopBoundary`: the single client through which the interface calls the backend. Its command methods
// are made from the rows of the command table (one calling pattern per row kind); the few methods that
// chain a dialog or the frame scheme before a command are written out below.
import { z } from 'zod';
import { Channel, hostBridge, nativeOpenDialog, nativeSaveDialog, type SaveDialogOptions } from '../host/shim';
import {
  commandTable,
  fallbacks,
  type BytesRow,
  type CommandTable,
  type DepthRenderOptions,
  type Offline,
  type PlainRow,
  type PointCloudRequest,
  type StationRow,
  type ValidatedRow,
} from './commandTable';
import { decodeDepthRgba, type RgbaPicture } from './depthRgba';
import type { ColorMap } from '../live/palettes';
import { decodePointCloudPayload, type DecodedPointCloud } from '../pointCloud/payload';
import { DesktopBoundaryError, runtimeMissing, toBoundaryError } from './errors';
import { stationReply, UploadProgressSchema, type StationReply, type UploadProgress } from './schemas';

export { fallbacks };

/** Raw-byte replies: buffers and typed views as their bytes, number lists byte by byte. */
export function toBytes(reply: unknown): Uint8Array {
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  if (Array.isArray(reply) && reply.every((value) => typeof value === 'number')) return Uint8Array.from(reply);
  throw new Error('IPC binary response was not binary data');
}

type AnyRow =
  | ValidatedRow<unknown[], z.ZodType>
  | StationRow<unknown[], z.ZodType>
  | BytesRow<unknown[]>
  | PlainRow<unknown[], z.ZodType>;

type Method<R> =
  R extends ValidatedRow<infer P, infer S>
    ? (...params: P) => Promise<z.output<S>>
    : R extends StationRow<infer P, infer S>
      ? (...params: P) => Promise<StationReply<z.output<S>>>
      : R extends BytesRow<infer P>
        ? (...params: P) => Promise<Uint8Array>
        : R extends PlainRow<infer P, infer S>
          ? (...params: P) => Promise<z.output<S>>
          : never;

export type CommandMethods = { [K in keyof CommandTable]: Method<CommandTable[K]> };

function offlineAnswer(row: AnyRow, offline: Offline<unknown>): unknown {
  if ('answer' in offline) return offline.answer();
  // USB and transport rows fail with plain texts; every other row with its runtime-missing record.
  if (row.kind === 'plain') throw new Error(offline.refuse);
  throw runtimeMissing(offline.refuse, offline.fallback);
}

async function call(row: AnyRow, params: unknown[]): Promise<unknown> {
  const bridge = hostBridge();
  if (!bridge) return offlineAnswer(row, row.offline);
  const args = row.args(...params);
  switch (row.kind) {
    case 'validated':
      try {
        return row.reply.parse(await bridge.invoke(row.command, args));
      } catch (failure) {
        throw toBoundaryError(failure, row.fallback);
      }
    case 'bytes':
      try {
        return toBytes(await bridge.invoke(row.command, args));
      } catch (failure) {
        throw toBoundaryError(failure, row.fallback);
      }
    case 'station': {
      const schema = stationReply(row.result);
      let reply: unknown;
      try {
        reply = await bridge.invoke(row.command, args);
      } catch (rejection) {
        const parsed = schema.safeParse(rejection);
        if (parsed.success) return parsed.data;
        throw rejection;
      }
      return schema.parse(reply);
    }
    case 'plain':
      return row.reply.parse(await bridge.invoke(row.command, args));
  }
}

function bindTable(table: CommandTable): CommandMethods {
  const methods: Record<string, (...params: unknown[]) => Promise<unknown>> = {};
  for (const [name, row] of Object.entries(table)) {
    methods[name] = (...params: unknown[]) => call(row as AnyRow, params);
  }
  return methods as CommandMethods;
}

const commands = bindTable(commandTable);

/**
 * Where the page has no native dialog (a browser on the program's URL), the interface asks for the path
 * itself; the shell registers the prompt here.
 */
export type PathPrompter = (options: SaveDialogOptions) => Promise<string | null>;
let pathPrompter: PathPrompter | undefined;
export function setPathPrompter(prompter: PathPrompter | undefined): void {
  pathPrompter = prompter;
}

async function chooseSavePath(options: SaveDialogOptions): Promise<string | null> {
  try {
    return await nativeSaveDialog(options);
  } catch (nativeFailure) {
    if (!pathPrompter) throw nativeFailure;
    return pathPrompter(options);
  }
}

/** An open dialog for one file; in a browser the page asks for the path itself. */
export async function chooseOpenPath(options: SaveDialogOptions): Promise<string | null> {
  try {
    return await nativeOpenDialog(options);
  } catch (nativeFailure) {
    if (!pathPrompter) throw nativeFailure;
    return pathPrompter({ ...options, mode: 'open' });
  }
}

export interface DepthRgba {
  readonly rgba: Uint8Array;
  /** The same pixels, written into a buffer the caller keeps. */
  readonly picture: RgbaPicture;
  minimumDepthMm: number;
  maximumDepthMm: number;
  autoRange: boolean;
}

export const desktopBoundary = {
  ...commands,

  async chooseDiagnosticsExport(): Promise<void> {
    if (!hostBridge()) return;
    let path: string | null;
    try {
      path = await chooseSavePath({
        defaultPath: 'dravolune-q218-support-bundle.json',
        filters: [{ name: 'JSON support bundle', extensions: ['json'] }],
      });
    } catch (failure) {
      throw toBoundaryError(failure, fallbacks.diagnosticsExportDialog);
    }
    if (path === null) return;
    await commands.exportDiagnostics(path);
  },

  async choosePointCloudExport(request: PointCloudRequest) {
    if (!hostBridge()) throw runtimeMissing('PLY export requires the desktop runtime', fallbacks.pointCloudUnavailable);
    let path: string | null;
    try {
      path = await chooseSavePath({
        defaultPath: `vorn-frame-set-${request.frameSetId}.ply`,
        filters: [{ name: 'PLY point cloud', extensions: ['ply'] }],
      });
    } catch (failure) {
      throw toBoundaryError(failure, fallbacks.pointCloudExportDialog);
    }
    if (path === null) return null;
    const { newer: _, ...named } = request;
    try {
      return await commands.exportLivePointCloud({ ...named, path });
    } catch (failure) {
      // The backend keeps only the newest frame set: when the one on screen was replaced meanwhile, the
      // newest is exported instead (the answer names which), rather than failing an export the user asked for.
      const replaced = failure instanceof DesktopBoundaryError && failure.detail.code === 'LIVE_FRAME_SET_REPLACED';
      if (!replaced) throw failure;
      return commands.exportLivePointCloud({ ...named, path }, true);
    }
  },

  /** The frame set's point cloud, from the frame scheme when the bridge can name its URLs, else by command. */
  async getLivePointCloud(request: PointCloudRequest): Promise<DecodedPointCloud> {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Point cloud requires the desktop runtime', fallbacks.pointCloudUnavailable);
    if (typeof bridge.orxframeUrl !== 'function') {
      const { newer: _, ...named } = request;
      const bytes = await commands.getLivePointCloudBytes(named);
      try {
        return decodePointCloudPayload(bytes);
      } catch (failure) {
        throw toBoundaryError(failure, fallbacks.pointCloudProcess);
      }
    }
    const url = bridge.orxframeUrl(`${request.sessionId}/pointcloud`, {
      frame: request.frameSetId,
      decimation: request.decimation,
      minimum: request.minimumDepthMm,
      maximum: request.maximumDepthMm,
      ...(request.newer ? { newer: 1 } : {}),
    });
    try {
      // Ahead of the image fetches in the engine's queue for a connection (six per host): the next cloud
      // request starts only once this one is answered, so every millisecond it waits is lost to the rate.
      const response = await (bridge.fetch ?? fetch)(url, {
        cache: 'no-store',
        credentials: 'same-origin',
        priority: 'high',
      });
      if (!response.ok) throw JSON.parse(await response.text());
      return decodePointCloudPayload(await response.arrayBuffer());
    } catch (failure) {
      throw toBoundaryError(failure, fallbacks.pointCloudProcess);
    }
  },

  async chooseSnapshot(sessionId: string) {
    if (!hostBridge()) return null;
    return commands.snapshotLiveFrameSet(sessionId, null, null);
  },

  async chooseRecording(sessionId: string, serial: string) {
    if (!hostBridge()) return null;
    return commands.startRecording(sessionId, serial, null);
  },

  async chooseStationConfig(defaultPath?: string): Promise<string | null> {
    if (!hostBridge()) return null;
    try {
      return await chooseOpenPath({ defaultPath, filters: [{ name: 'Station config', extensions: ['toml'] }] });
    } catch (failure) {
      throw toBoundaryError(failure, fallbacks.stationConfigDialog);
    }
  },

  /**
   * Depth rendered to RGBA by the backend: fetched from the frame scheme (its bytes never pass the command
   * bridge), or through the command where the host offers no scheme URL.
   */
  async getLiveDepthRgba(
    sessionId: string,
    streamId: number,
    token: string,
    options: DepthRenderOptions,
    palette: Uint8Array,
    paletteName?: ColorMap,
  ): Promise<DepthRgba> {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Live preview requires the desktop runtime');
    if (typeof bridge.orxframeUrl !== 'function') {
      const paletteList = Array.from(palette);
      return decodeDepthRgba(await commands.getLiveDepthRgbaBytes(sessionId, streamId, token, options, paletteList));
    }
    // A colour map of the program's own is named rather than spelt out: the 1024 numbers would make the
    // address some 6 KB long, close to what the program (or anything between) takes in a request line.
    const url = bridge.orxframeUrl(`${sessionId}/${streamId}`, {
      t: token,
      options: JSON.stringify(options),
      palette: paletteName ?? JSON.stringify(Array.from(palette)),
      // A quarter of the RGBA form's bytes where the picture fits: the page's engine pays for every byte.
      encoding: 'indexed',
    });
    try {
      const response = await (bridge.fetch ?? fetch)(url, { cache: 'no-store', credentials: 'same-origin' });
      if (!response.ok) throw JSON.parse(await response.text());
      return decodeDepthRgba(new Uint8Array(await response.arrayBuffer()));
    } catch (failure) {
      throw toBoundaryError(failure, fallbacks.depthRgba);
    }
  },
};

export type DesktopBoundary = typeof desktopBoundary;
export { DesktopBoundaryError };

/** A progress channel whose messages reach the callback only when they are well-formed progress records. */
export function createUploadProgressChannel(callback: (progress: UploadProgress) => void): Channel<unknown> {
  return new Channel<unknown>((message) => {
    const parsed = UploadProgressSchema.safeParse(message);
    if (parsed.success) callback(parsed.data);
  });
}

export async function uploadFirmwareUsb(serial: string, packagePath: string, callback: (p: UploadProgress) => void) {
  if (!hostBridge()) throw new Error('USB updates require the desktop runtime');
  const onProgress = createUploadProgressChannel(callback);
  try {
    return await commands.uploadFirmwareUsb(serial, packagePath, onProgress);
  } finally {
    onProgress.close();
  }
}

export async function uploadCalibrationUsb(
  serial: string,
  calibrationPackage: string,
  callback: (p: UploadProgress) => void,
) {
  if (!hostBridge()) throw new Error('USB updates require the desktop runtime');
  const onProgress = createUploadProgressChannel(callback);
  try {
    return await commands.uploadCalibrationUsb(serial, calibrationPackage, onProgress);
  } finally {
    onProgress.close();
  }
}
