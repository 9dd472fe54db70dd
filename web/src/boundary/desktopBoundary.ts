// `desktopBoundary`: the single client through which the interface calls the backend. Each method names its
// command, validates the reply with its schema and maps every failure with its own fallback record; without
// a host it answers from the fixture or fails at once, as each method's contract says.
import { z } from 'zod';
import { Channel, hostBridge, nativeSaveDialog, type HostBridge, type SaveDialogOptions } from '../host/shim';
import { DesktopBoundaryError, runtimeMissing, toBoundaryError, type FallbackRecord } from './errors';
import { fixtureBootstrap } from './fixture';
import { decodePointCloudPayload, type DecodedPointCloud } from '../pointCloud/payload';
import {
  AccuracyProgressSchema,
  AccuracyResultSchema,
  ArmProbeSchema,
  CalibrationSummarySchema,
  ChessboardDetectionSchema,
  CorvelBootstrapSchema,
  DepthSampleSchema,
  DeviceDepthFilterSettingsSchema,
  DeviceSummarySchema,
  DiagnosticEntrySchema,
  ExposureSettingsSchema,
  LiveFrameSetReplySchema,
  LiveSessionStatisticsSchema,
  LiveStreamFramesReplySchema,
  PointCloudExportResultSchema,
  RecordingStatusSchema,
  SerialPortListSchema,
  SnapshotResultSchema,
  TransportCapabilitiesSchema,
  UploadProgressSchema,
  digits,
  stationReply,
  type ExposureSettings,
  type UploadProgress,
} from './schemas';

const retry = 'actions.retry';
const fb = (
  code: string,
  subsystem: FallbackRecord['subsystem'],
  messageKey: string,
  retryable = true,
  actionKey: string | null = retry,
): FallbackRecord => ({ code, subsystem, retryable, messageKey, actionKey });

export const fallbacks = {
  enumeration: fb('DEVICE_ENUMERATION_FAILED', 'device', 'errors.deviceEnumerationFailed'),
  epoch: fb('DEVICE_CHANGE_WATCH_FAILED', 'diagnostics', 'errors.diagnosticsFailed'),
  diagnosticsRead: fb('DIAGNOSTICS_READ_FAILED', 'diagnostics', 'errors.diagnosticsFailed'),
  diagnosticsClear: fb('DIAGNOSTICS_CLEAR_FAILED', 'diagnostics', 'errors.diagnosticsFailed'),
  diagnosticsExportDialog: fb('DIAGNOSTICS_EXPORT_DIALOG_FAILED', 'diagnostics', 'errors.diagnosticsFailed'),
  diagnosticsExport: fb('DIAGNOSTICS_EXPORT_FAILED', 'diagnostics', 'errors.diagnosticsFailed'),
  controlRead: fb('CONTROL_READ_FAILED', 'control', 'errors.controlReadFailed'),
  controlApply: fb('CONTROL_APPLY_FAILED', 'control', 'errors.controlApplyFailed'),
  controlUnavailable: fb('CONTROL_UNAVAILABLE', 'control', 'errors.controlUnavailable', false, null),
  liveStart: fb('LIVE_SESSION_START_FAILED', 'session', 'errors.liveSessionFailed'),
  liveUnavailable: fb('LIVE_SESSION_UNAVAILABLE', 'session', 'errors.liveSessionFailed', false, null),
  livePoll: fb('LIVE_SESSION_POLL_FAILED', 'session', 'errors.liveSessionFailed'),
  streamPoll: fb('LIVE_STREAM_POLL_FAILED', 'session', 'errors.liveSessionFailed'),
  statistics: fb('LIVE_SESSION_STATISTICS_FAILED', 'session', 'errors.liveSessionFailed'),
  sample: fb('LIVE_FRAME_SET_SAMPLE_FAILED', 'session', 'errors.streamFailed'),
  stop: fb('LIVE_SESSION_STOP_FAILED', 'session', 'errors.streamFailed'),
  memberBytes: fb('LIVE_FRAME_SET_MEMBER_FAILED', 'session', 'errors.liveSessionFailed'),
  streamBytes: fb('LIVE_STREAM_FRAME_FAILED', 'session', 'errors.liveSessionFailed'),
  pointCloudProcess: fb('POINT_CLOUD_PROCESS_FAILED', 'pointCloud', 'errors.pointCloudFailed'),
  pointCloudExport: fb('POINT_CLOUD_EXPORT_FAILED', 'pointCloud', 'errors.pointCloudExportFailed'),
  pointCloudExportDialog: fb('POINT_CLOUD_EXPORT_DIALOG_FAILED', 'pointCloud', 'errors.pointCloudExportFailed'),
  pointCloudUnavailable: fb('POINT_CLOUD_UNAVAILABLE', 'pointCloud', 'errors.pointCloudUnavailable', false, null),
  snapshot: fb('SNAPSHOT_FAILED', 'record', 'errors.snapshotFailed'),
  recordingStart: fb('RECORDING_START_FAILED', 'record', 'errors.recordingFailed'),
  recordingStatus: fb('RECORDING_STATUS_FAILED', 'record', 'errors.recordingFailed'),
  recordingStop: fb('RECORDING_STOP_FAILED', 'record', 'errors.recordingFailed'),
  accuracyProbe: fb('ACCURACY_PROBE_FAILED', 'stream', 'errors.stationCommandFailed'),
  accuracyProgress: fb('ACCURACY_PROGRESS_FAILED', 'stream', 'errors.stationCommandFailed'),
  transportCapabilities: fb('CAPTURE_CAPABILITIES_FAILED', 'device', 'errors.deviceEnumerationFailed'),
  armProbe: fb('STATION_ARM_PROBE_FAILED', 'control', 'errors.stationCommandFailed'),
  chessboard: fb('STATION_CHESSBOARD_FAILED', 'control', 'errors.stationCommandFailed'),
  calibrationSummary: fb('STATION_CALIBRATION_SUMMARY_FAILED', 'control', 'errors.stationCommandFailed'),
  stationConfigDialog: fb('STATION_CONFIG_DIALOG_FAILED', 'station', 'errors.stationConfigDialogFailed'),
} satisfies Record<string, FallbackRecord>;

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

async function validated<S extends z.ZodType>(
  bridge: HostBridge,
  command: string,
  args: Record<string, unknown>,
  schema: S,
  fallback: FallbackRecord,
): Promise<z.infer<S>> {
  try {
    return schema.parse(await bridge.invoke(command, args));
  } catch (failure) {
    throw toBoundaryError(failure, fallback);
  }
}

/** Station calls hand a structured {ok:false} answer back as a value, even when it came as a rejection. */
async function stationCall<S extends z.ZodType>(
  bridge: HostBridge,
  command: string,
  args: Record<string, unknown>,
  result: S,
) {
  const schema = stationReply(result);
  let reply: unknown;
  try {
    reply = await bridge.invoke(command, args);
  } catch (rejection) {
    const parsed = schema.safeParse(rejection);
    if (parsed.success) return parsed.data;
    throw rejection;
  }
  return schema.parse(reply);
}

/** Raw-byte replies: buffers and typed views as their bytes, number lists byte by byte. */
export function toBytes(reply: unknown): Uint8Array {
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  if (Array.isArray(reply) && reply.every((value) => typeof value === 'number')) return Uint8Array.from(reply);
  throw new Error('IPC binary response was not binary data');
}

async function byteCall(bridge: HostBridge, command: string, args: Record<string, unknown>, fallback: FallbackRecord) {
  try {
    return toBytes(await bridge.invoke(command, args));
  } catch (failure) {
    throw toBoundaryError(failure, fallback);
  }
}

/** Tries of one PLY export: the frame set on screen, then the newest ones while frame sets keep replacing it. */
const exportAttempts = 3;

const nullable = <S extends z.ZodType>(schema: S) => schema.nullable();

export const desktopBoundary = {
  async getCorvelBootstrap() {
    const bridge = hostBridge();
    if (!bridge) return fixtureBootstrap();
    return validated(bridge, 'get_corvel_bootstrap', {}, CorvelBootstrapSchema, fallbacks.enumeration);
  },

  async refreshDevices() {
    const bridge = hostBridge();
    if (!bridge) return fixtureBootstrap().devices;
    return validated(bridge, 'refresh_devices', {}, z.array(DeviceSummarySchema), fallbacks.enumeration);
  },

  async getDeviceChangeEpoch(): Promise<string> {
    const bridge = hostBridge();
    if (!bridge) return '0';
    return validated(bridge, 'get_device_change_epoch', {}, digits, fallbacks.epoch);
  },

  async getDiagnostics() {
    const bridge = hostBridge();
    if (!bridge) return [];
    return validated(bridge, 'get_diagnostics', {}, z.array(DiagnosticEntrySchema), fallbacks.diagnosticsRead);
  },

  async clearDiagnostics(): Promise<void> {
    const bridge = hostBridge();
    if (!bridge) return;
    await validated(bridge, 'clear_diagnostics', {}, z.unknown(), fallbacks.diagnosticsClear);
  },

  async chooseDiagnosticsExport(): Promise<void> {
    const bridge = hostBridge();
    if (!bridge) return;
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
    await validated(bridge, 'export_diagnostics', { request: { path } }, z.unknown(), fallbacks.diagnosticsExport);
  },

  async getDeviceExposure(serial: string) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Device exposure reads require the desktop runtime', fallbacks.controlUnavailable);
    return validated(bridge, 'read_device_exposure', { serial }, ExposureSettingsSchema, fallbacks.controlRead);
  },

  async applyDeviceExposure(serial: string, settings: ExposureSettings) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Device exposure writes require the desktop runtime', fallbacks.controlUnavailable);
    return validated(
      bridge,
      'apply_device_exposure',
      { request: { serial, settings } },
      ExposureSettingsSchema,
      fallbacks.controlApply,
    );
  },

  async getDeviceDepthFilters(serial: string) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Device filter reads require the desktop runtime', fallbacks.controlUnavailable);
    return validated(bridge, 'get_device_depth_filters', { serial }, DeviceDepthFilterSettingsSchema, fallbacks.controlRead);
  },

  async applyDeviceDepthFilters(serial: string, settings: z.infer<typeof DeviceDepthFilterSettingsSchema>) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Device filter writes require the desktop runtime', fallbacks.controlUnavailable);
    return validated(
      bridge,
      'apply_device_depth_filters',
      { serial, settings },
      DeviceDepthFilterSettingsSchema,
      fallbacks.controlApply,
    );
  },

  async setCaptureTransport(transport: string): Promise<void> {
    const bridge = hostBridge();
    if (!bridge) return;
    await bridge.invoke('set_capture_transport', { transport });
  },

  async captureTransportCapabilities() {
    const bridge = hostBridge();
    if (!bridge) return { uvc: true, ncm: false };
    return validated(
      bridge,
      'capture_transport_capabilities',
      {},
      TransportCapabilitiesSchema,
      fallbacks.transportCapabilities,
    );
  },

  async startLiveSession(request: {
    serial: string;
    primaryStreamId: number;
    primaryProfileIndex: number;
    leftProfileIndex: number;
    rightProfileIndex: number;
  }): Promise<string> {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Live sessions require the desktop runtime', fallbacks.liveUnavailable);
    return validated(bridge, 'start_live_session', { request }, digits, fallbacks.liveStart);
  },

  async pollLiveFrameSet(sessionId: string, afterFrameSetId: string | null) {
    const bridge = hostBridge();
    if (!bridge) return null;
    return validated(
      bridge,
      'poll_live_frame_set',
      { sessionId, afterFrameSetId },
      nullable(LiveFrameSetReplySchema),
      fallbacks.livePoll,
    );
  },

  async pollLiveStreamFrames(sessionId: string, streamIds: number[], activeStreamIds: number[]) {
    const bridge = hostBridge();
    if (!bridge) return null;
    return validated(
      bridge,
      'poll_live_stream_frames',
      { sessionId, streamIds, activeStreamIds },
      nullable(LiveStreamFramesReplySchema),
      fallbacks.streamPoll,
    );
  },

  async getLiveSessionStatistics(sessionId: string) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Live session requires the desktop runtime');
    return validated(bridge, 'get_live_session_statistics', { sessionId }, LiveSessionStatisticsSchema, fallbacks.statistics);
  },

  async sampleLiveFrameSetDepth(sessionId: string, frameSetId: string, x: number, y: number) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Depth sampling requires the desktop runtime');
    return validated(
      bridge,
      'sample_live_frame_set_depth',
      { sessionId, frameSetId, x, y },
      DepthSampleSchema,
      fallbacks.sample,
    );
  },

  async stopLiveSession(sessionId: string): Promise<void> {
    const bridge = hostBridge();
    if (!bridge) return;
    await validated(bridge, 'stop_live_session', { sessionId }, z.unknown(), fallbacks.stop);
  },

  async getLiveFrameSetMemberBytes(sessionId: string, frameSetId: string, streamId: number) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Live preview requires the desktop runtime');
    return byteCall(
      bridge,
      'get_live_frame_set_member_bytes',
      { sessionId, frameSetId, streamId },
      fallbacks.memberBytes,
    );
  },

  async getLiveStreamFrameBytes(sessionId: string, streamId: number, token: string) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Live preview requires the desktop runtime');
    return byteCall(bridge, 'get_live_stream_frame_bytes', { sessionId, streamId, token }, fallbacks.streamBytes);
  },

  /** The frame set's point cloud, from the frame scheme when the bridge can name its URLs, else by command. */
  async getLivePointCloud(request: {
    sessionId: string;
    frameSetId: string;
    decimation: number;
    minimumDepthMm: number;
    maximumDepthMm: number;
  }): Promise<DecodedPointCloud> {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Point cloud requires the desktop runtime', fallbacks.pointCloudUnavailable);
    try {
      if (typeof bridge.orxframeUrl === 'function') {
        const url = bridge.orxframeUrl(`${request.sessionId}/pointcloud`, {
          frame: request.frameSetId,
          decimation: request.decimation,
          minimum: request.minimumDepthMm,
          maximum: request.maximumDepthMm,
        });
        const response = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
        if (!response.ok) throw await response.json();
        return decodePointCloudPayload(await response.arrayBuffer());
      }
      return decodePointCloudPayload(toBytes(await bridge.invoke('get_live_point_cloud', { request })));
    } catch (failure) {
      throw toBoundaryError(failure, fallbacks.pointCloudProcess);
    }
  },

  async exportLivePointCloud(request: Record<string, unknown>) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('PLY export requires the desktop runtime', fallbacks.pointCloudUnavailable);
    return validated(
      bridge,
      'export_live_point_cloud',
      { request },
      PointCloudExportResultSchema,
      fallbacks.pointCloudExport,
    );
  },

  async choosePointCloudExport(
    request: Record<string, unknown> & { frameSetId: string },
    latestFrameSetId?: () => Promise<string | null>,
  ) {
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
    // The backend keeps only the newest frame set: when the one on screen was replaced meanwhile, the
    // newest is exported instead (the answer names which), rather than failing an export the user asked for.
    let frameSetId = request.frameSetId;
    for (let attempt = 1; ; attempt += 1) {
      try {
        return await desktopBoundary.exportLivePointCloud({ ...request, frameSetId, path });
      } catch (failure) {
        const replaced = failure instanceof DesktopBoundaryError && failure.detail.code === 'LIVE_FRAME_SET_REPLACED';
        const newest = replaced && latestFrameSetId && attempt < exportAttempts ? await latestFrameSetId() : null;
        if (!newest) throw failure;
        frameSetId = newest;
      }
    }
  },

  async snapshotLiveFrameSet(sessionId: string, frameSetId: string | null, destination: string | null) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Snapshots require the desktop runtime');
    return validated(
      bridge,
      'snapshot_live_frame_set',
      { request: { sessionId, frameSetId, destination } },
      SnapshotResultSchema,
      fallbacks.snapshot,
    );
  },

  async chooseSnapshot(sessionId: string) {
    if (!hostBridge()) return null;
    return desktopBoundary.snapshotLiveFrameSet(sessionId, null, null);
  },

  async startRecording(sessionId: string, serial: string, destination: string | null) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Recording requires the desktop runtime');
    return validated(
      bridge,
      'start_recording',
      { request: { sessionId, serial, destination } },
      RecordingStatusSchema,
      fallbacks.recordingStart,
    );
  },

  async chooseRecording(sessionId: string, serial: string) {
    if (!hostBridge()) return null;
    return desktopBoundary.startRecording(sessionId, serial, null);
  },

  async getRecordingStatus(sessionId: string) {
    const bridge = hostBridge();
    if (!bridge) return null;
    return validated(bridge, 'get_recording_status', { sessionId }, nullable(RecordingStatusSchema), fallbacks.recordingStatus);
  },

  async stopRecording(sessionId: string) {
    const bridge = hostBridge();
    if (!bridge) return null;
    return validated(bridge, 'stop_recording', { sessionId }, nullable(RecordingStatusSchema), fallbacks.recordingStop);
  },

  async runAccuracyProbe(request: Record<string, unknown>) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Accuracy probes require the desktop runtime', fallbacks.accuracyProbe);
    return validated(
      bridge,
      'run_accuracy_probe',
      { request: { ...request } },
      stationReply(AccuracyResultSchema),
      fallbacks.accuracyProbe,
    );
  },

  async accuracyProbeProgress(sessionId: string) {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Accuracy probes require the desktop runtime', fallbacks.accuracyProgress);
    return validated(
      bridge,
      'accuracy_probe_progress',
      { sessionId },
      stationReply(AccuracyProgressSchema),
      fallbacks.accuracyProgress,
    );
  },

  async listStationSerialPorts() {
    const bridge = hostBridge();
    if (!bridge) {
      return { ok: true as const, result: { configPath: '', currentPort: '', ports: [], note: null } };
    }
    return stationCall(bridge, 'list_station_serial_ports', {}, SerialPortListSchema);
  },

  async setStationSerialPort(port: string) {
    const bridge = hostBridge();
    if (!bridge) return { ok: false as const, error: 'Serial port selection requires the desktop runtime' };
    return stationCall(bridge, 'set_station_serial_port', { port }, SerialPortListSchema);
  },

  async loadStationConfig(path: string) {
    const bridge = hostBridge();
    if (!bridge) return { ok: false as const, error: 'Loading a station config requires the desktop runtime' };
    return stationCall(bridge, 'load_station_config', { path }, z.unknown());
  },

  async probeStationArm() {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Station commands require the desktop runtime', fallbacks.armProbe);
    return validated(bridge, 'probe_station_arm', {}, ArmProbeSchema, fallbacks.armProbe);
  },

  async detectStationChessboard(pattern = '8x6') {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Station commands require the desktop runtime', fallbacks.chessboard);
    return validated(bridge, 'detect_station_chessboard', { pattern }, ChessboardDetectionSchema, fallbacks.chessboard);
  },

  async stationCalibrationSummary() {
    const bridge = hostBridge();
    if (!bridge) throw runtimeMissing('Station commands require the desktop runtime', fallbacks.calibrationSummary);
    return validated(
      bridge,
      'station_calibration_summary',
      {},
      stationReply(CalibrationSummarySchema),
      fallbacks.calibrationSummary,
    );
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
  const bridge = hostBridge();
  if (!bridge) throw new Error('USB updates require the desktop runtime');
  const onProgress = createUploadProgressChannel(callback);
  try {
    return await bridge.invoke('upload_firmware_usb', { serial, packagePath, onProgress });
  } finally {
    onProgress.close();
  }
}

export async function uploadCalibrationUsb(
  serial: string,
  calibrationPackage: string,
  callback: (p: UploadProgress) => void,
) {
  const bridge = hostBridge();
  if (!bridge) throw new Error('USB updates require the desktop runtime');
  const onProgress = createUploadProgressChannel(callback);
  try {
    return await bridge.invoke('upload_calibration_usb', { serial, calibrationPackage, onProgress });
  } finally {
    onProgress.close();
  }
}
