// The backend commands the interface calls, one row each: the command name, the arguments it is sent, the
// schema its reply must pass, the fallback record for failures that carry none, and what the row does when
// no host serves the page. `desktopBoundary` is built from this table; the program contract test walks it.
import { z } from 'zod';
import { fixtureBootstrap } from './fixture';
import type { FallbackRecord } from './errors';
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
  UsbDeviceInfoSchema,
  digits,
  stationReply,
  type DeviceDepthFilterSettings,
  type ExposureSettings,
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
  depthRgba: fb('LIVE_DEPTH_RGBA_FAILED', 'session', 'errors.liveSessionFailed'),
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

/** Without a host a row either answers a value of its own or refuses at once, calling nothing. */
export type Offline<T> = { answer: () => T } | { refuse: string; fallback?: FallbackRecord };
const answer = <T>(value: () => T) => ({ answer: value });
const refuse = (text: string, fallback?: FallbackRecord) => ({ refuse: text, fallback });

type Args = Record<string, unknown>;

/** Reply checked against its schema; every failure becomes a DesktopBoundaryError with the row's fallback. */
export interface ValidatedRow<P extends unknown[], S extends z.ZodType> {
  kind: 'validated';
  command: string;
  args: (...params: P) => Args;
  reply: S;
  fallback: FallbackRecord;
  offline: Offline<z.output<S>>;
}

/** Station rows answer {ok, result} or {ok:false, error}, also when that record arrives as a rejection. */
export interface StationRow<P extends unknown[], S extends z.ZodType> {
  kind: 'station';
  command: string;
  args: (...params: P) => Args;
  result: S;
  offline: Offline<{ ok: true; result: z.output<S> } | { ok: false; error: string }>;
}

/** Raw-byte replies: the frame bytes themselves, never JSON. */
export interface BytesRow<P extends unknown[]> {
  kind: 'bytes';
  command: string;
  args: (...params: P) => Args;
  fallback: FallbackRecord;
  offline: Offline<Uint8Array>;
}

/** Commands whose reply and failure are plain texts the caller shows as they stand (USB service, transport). */
export interface PlainRow<P extends unknown[], S extends z.ZodType> {
  kind: 'plain';
  command: string;
  args: (...params: P) => Args;
  reply: S;
  offline: Offline<z.output<S>>;
}

const validated = <P extends unknown[], S extends z.ZodType>(row: Omit<ValidatedRow<P, S>, 'kind'>) =>
  ({ kind: 'validated', ...row }) as ValidatedRow<P, S>;
const station = <P extends unknown[], S extends z.ZodType>(row: Omit<StationRow<P, S>, 'kind'>) =>
  ({ kind: 'station', ...row }) as StationRow<P, S>;
const bytes = <P extends unknown[]>(row: Omit<BytesRow<P>, 'kind'>) => ({ kind: 'bytes', ...row }) as BytesRow<P>;
const plain = <P extends unknown[], S extends z.ZodType>(row: Omit<PlainRow<P, S>, 'kind'>) =>
  ({ kind: 'plain', ...row }) as PlainRow<P, S>;

const none = () => ({});
const ignored = z.unknown().transform((): void => undefined);

export interface StartLiveSessionRequest {
  serial: string;
  primaryStreamId: number;
  primaryProfileIndex: number;
  leftProfileIndex: number;
  rightProfileIndex: number;
}

/** The eight render options of a depth render, as the backend reads them. */
export interface DepthRenderOptions {
  autoRange: boolean;
  minimumDepthMm: number;
  maximumDepthMm: number;
  spatialFilter: boolean;
  spatialFilterDeltaMm: number;
  holeFilling: boolean;
  holeFillingRadius: number;
  holeFillingDeltaMm: number;
}

/** The frame set's point cloud: decimation 1, 2, 4 or 8; depths outside the clip range are left out. */
export interface PointCloudRequest {
  sessionId: string;
  frameSetId: string;
  decimation: number;
  minimumDepthMm: number;
  maximumDepthMm: number;
  /**
   * Any frame set that has replaced `frameSetId` will do too: the program answers its newest as long as it is
   * that one or newer. Only the frame scheme can ask for it; the command is always for that frame set.
   */
  newer?: boolean;
}

export type ExportPointCloudRequest = PointCloudRequest & { path: string };

export interface AccuracyProbeRequest {
  sessionId: string;
  left: number;
  top: number;
  width: number;
  height: number;
  currentDistanceMm?: number;
  baselineMm?: number;
}

export const commandTable = {
  getCorvelBootstrap: validated({
    command: 'get_corvel_bootstrap',
    args: none,
    reply: CorvelBootstrapSchema,
    fallback: fallbacks.enumeration,
    offline: answer(fixtureBootstrap),
  }),
  refreshDevices: validated({
    command: 'refresh_devices',
    args: none,
    reply: z.array(DeviceSummarySchema),
    fallback: fallbacks.enumeration,
    offline: answer(() => fixtureBootstrap().devices),
  }),
  getDeviceChangeEpoch: validated({
    command: 'get_device_change_epoch',
    args: none,
    reply: digits,
    fallback: fallbacks.epoch,
    offline: answer(() => '0'),
  }),
  getDiagnostics: validated({
    command: 'get_diagnostics',
    args: none,
    reply: z.array(DiagnosticEntrySchema),
    fallback: fallbacks.diagnosticsRead,
    offline: answer(() => []),
  }),
  clearDiagnostics: validated({
    command: 'clear_diagnostics',
    args: none,
    reply: ignored,
    fallback: fallbacks.diagnosticsClear,
    offline: answer(() => undefined),
  }),
  exportDiagnostics: validated({
    command: 'export_diagnostics',
    args: (path: string) => ({ request: { path } }),
    reply: ignored,
    fallback: fallbacks.diagnosticsExport,
    offline: answer(() => undefined),
  }),
  getDeviceExposure: validated({
    command: 'read_device_exposure',
    args: (serial: string) => ({ serial }),
    reply: ExposureSettingsSchema,
    fallback: fallbacks.controlRead,
    offline: refuse('Device exposure reads require the desktop runtime', fallbacks.controlUnavailable),
  }),
  applyDeviceExposure: validated({
    command: 'apply_device_exposure',
    args: (serial: string, settings: ExposureSettings) => ({ request: { serial, settings } }),
    reply: ExposureSettingsSchema,
    fallback: fallbacks.controlApply,
    offline: refuse('Device exposure writes require the desktop runtime', fallbacks.controlUnavailable),
  }),
  getDeviceDepthFilters: validated({
    command: 'get_device_depth_filters',
    args: (serial: string) => ({ serial }),
    reply: DeviceDepthFilterSettingsSchema,
    fallback: fallbacks.controlRead,
    offline: refuse('Device filter reads require the desktop runtime', fallbacks.controlUnavailable),
  }),
  applyDeviceDepthFilters: validated({
    command: 'apply_device_depth_filters',
    // The command takes its record under `request`, as every command that takes a whole record does.
    args: (serial: string, settings: DeviceDepthFilterSettings) => ({ request: { serial, settings } }),
    reply: DeviceDepthFilterSettingsSchema,
    fallback: fallbacks.controlApply,
    offline: refuse('Device filter writes require the desktop runtime', fallbacks.controlUnavailable),
  }),
  setCaptureTransport: plain({
    command: 'set_capture_transport',
    args: (transport: string) => ({ transport }),
    reply: ignored,
    offline: answer(() => undefined),
  }),
  captureTransportCapabilities: validated({
    command: 'capture_transport_capabilities',
    args: none,
    reply: TransportCapabilitiesSchema,
    fallback: fallbacks.transportCapabilities,
    offline: answer(() => ({ uvc: true, ncm: false })),
  }),
  startLiveSession: validated({
    command: 'start_live_session',
    args: (request: StartLiveSessionRequest) => ({ request }),
    reply: digits,
    fallback: fallbacks.liveStart,
    offline: refuse('Live sessions require the desktop runtime', fallbacks.liveUnavailable),
  }),
  pollLiveFrameSet: validated({
    command: 'poll_live_frame_set',
    args: (sessionId: string, afterFrameSetId: string | null, waitMs?: number) => ({
      sessionId,
      afterFrameSetId,
      ...(waitMs === undefined ? {} : { waitMs }),
    }),
    reply: LiveFrameSetReplySchema.nullable(),
    fallback: fallbacks.livePoll,
    offline: answer(() => null),
  }),
  pollLiveStreamFrames: validated({
    command: 'poll_live_stream_frames',
    args: (sessionId: string, streamIds: number[], activeStreamIds: number[], waitMs?: number) => ({
      sessionId,
      streamIds,
      activeStreamIds,
      ...(waitMs === undefined ? {} : { waitMs }),
    }),
    reply: LiveStreamFramesReplySchema.nullable(),
    fallback: fallbacks.streamPoll,
    offline: answer(() => null),
  }),
  getLiveSessionStatistics: validated({
    command: 'get_live_session_statistics',
    args: (sessionId: string) => ({ sessionId }),
    reply: LiveSessionStatisticsSchema,
    fallback: fallbacks.statistics,
    offline: refuse('Live session requires the desktop runtime'),
  }),
  sampleLiveFrameSetDepth: validated({
    command: 'sample_live_frame_set_depth',
    args: (sessionId: string, frameSetId: string, x: number, y: number) => ({ sessionId, frameSetId, x, y }),
    reply: DepthSampleSchema,
    fallback: fallbacks.sample,
    offline: refuse('Depth sampling requires the desktop runtime'),
  }),
  stopLiveSession: validated({
    command: 'stop_live_session',
    args: (sessionId: string) => ({ sessionId }),
    reply: ignored,
    fallback: fallbacks.stop,
    offline: answer(() => undefined),
  }),
  getLiveFrameSetMemberBytes: bytes({
    command: 'get_live_frame_set_member_bytes',
    args: (sessionId: string, frameSetId: string, streamId: number) => ({ sessionId, frameSetId, streamId }),
    fallback: fallbacks.memberBytes,
    offline: refuse('Live preview requires the desktop runtime'),
  }),
  getLiveStreamFrameBytes: bytes({
    command: 'get_live_stream_frame_bytes',
    args: (sessionId: string, streamId: number, token: string) => ({ sessionId, streamId, token }),
    fallback: fallbacks.streamBytes,
    offline: refuse('Live preview requires the desktop runtime'),
  }),
  getLiveDepthRgbaBytes: bytes({
    command: 'get_live_depth_rgba',
    args: (sessionId: string, streamId: number, token: string, options: DepthRenderOptions, palette: number[]) => ({
      sessionId,
      streamId,
      token,
      options,
      palette,
    }),
    fallback: fallbacks.depthRgba,
    offline: refuse('Live preview requires the desktop runtime'),
  }),
  getLivePointCloudBytes: bytes({
    command: 'get_live_point_cloud',
    args: (request: PointCloudRequest) => ({ request }),
    fallback: fallbacks.pointCloudProcess,
    offline: refuse('Point cloud requires the desktop runtime', fallbacks.pointCloudUnavailable),
  }),
  exportLivePointCloud: validated({
    command: 'export_live_point_cloud',
    // `newer`: that frame set or whichever has replaced it, so a retry cannot be outrun by the camera.
    args: (request: ExportPointCloudRequest, newer = false) => ({ request, ...(newer ? { newer } : {}) }),
    reply: PointCloudExportResultSchema,
    fallback: fallbacks.pointCloudExport,
    offline: refuse('PLY export requires the desktop runtime', fallbacks.pointCloudUnavailable),
  }),
  snapshotLiveFrameSet: validated({
    command: 'snapshot_live_frame_set',
    args: (sessionId: string, frameSetId: string | null, destination: string | null) => ({
      request: { sessionId, frameSetId, destination },
    }),
    reply: SnapshotResultSchema,
    fallback: fallbacks.snapshot,
    offline: refuse('Snapshots require the desktop runtime'),
  }),
  startRecording: validated({
    command: 'start_recording',
    args: (sessionId: string, serial: string, destination: string | null) => ({
      request: { sessionId, serial, destination },
    }),
    reply: RecordingStatusSchema,
    fallback: fallbacks.recordingStart,
    offline: refuse('Recording requires the desktop runtime'),
  }),
  getRecordingStatus: validated({
    command: 'get_recording_status',
    args: (sessionId: string) => ({ sessionId }),
    reply: RecordingStatusSchema.nullable(),
    fallback: fallbacks.recordingStatus,
    offline: answer(() => null),
  }),
  stopRecording: validated({
    command: 'stop_recording',
    args: (sessionId: string) => ({ sessionId }),
    reply: RecordingStatusSchema.nullable(),
    fallback: fallbacks.recordingStop,
    offline: answer(() => null),
  }),
  runAccuracyProbe: validated({
    command: 'run_accuracy_probe',
    args: (request: AccuracyProbeRequest) => ({ request: { ...request } }),
    reply: stationReply(AccuracyResultSchema),
    fallback: fallbacks.accuracyProbe,
    offline: refuse('Accuracy probes require the desktop runtime', fallbacks.accuracyProbe),
  }),
  accuracyProbeProgress: validated({
    command: 'accuracy_probe_progress',
    args: (sessionId: string) => ({ sessionId }),
    reply: stationReply(AccuracyProgressSchema),
    fallback: fallbacks.accuracyProgress,
    offline: refuse('Accuracy probes require the desktop runtime', fallbacks.accuracyProgress),
  }),
  listStationSerialPorts: station({
    command: 'list_station_serial_ports',
    args: none,
    result: SerialPortListSchema,
    offline: answer(() => ({
      ok: true as const,
      result: { activePort: null, selectionApplied: true, configPath: '', currentPort: '', ports: [], note: null },
    })),
  }),
  setStationSerialPort: station({
    command: 'set_station_serial_port',
    args: (port: string) => ({ port }),
    result: SerialPortListSchema,
    offline: answer(() => ({ ok: false as const, error: 'Serial port selection requires the desktop runtime' })),
  }),
  loadStationConfig: station({
    command: 'load_station_config',
    args: (path: string) => ({ path }),
    result: z.unknown(),
    offline: answer(() => ({ ok: false as const, error: 'Loading a station config requires the desktop runtime' })),
  }),
  probeStationArm: validated({
    command: 'probe_station_arm',
    args: none,
    reply: ArmProbeSchema,
    fallback: fallbacks.armProbe,
    offline: refuse('Station commands require the desktop runtime', fallbacks.armProbe),
  }),
  detectStationChessboard: validated({
    command: 'detect_station_chessboard',
    args: (pattern: string = '8x6') => ({ pattern }),
    reply: ChessboardDetectionSchema,
    fallback: fallbacks.chessboard,
    offline: refuse('Station commands require the desktop runtime', fallbacks.chessboard),
  }),
  stationCalibrationSummary: validated({
    command: 'station_calibration_summary',
    args: none,
    reply: stationReply(CalibrationSummarySchema),
    fallback: fallbacks.calibrationSummary,
    offline: refuse('Station commands require the desktop runtime', fallbacks.calibrationSummary),
  }),
  queryDeviceInfo: plain({
    command: 'query_device_info',
    args: (serial: string) => ({ serial }),
    reply: UsbDeviceInfoSchema,
    offline: refuse('Device information requires the desktop runtime'),
  }),
  uploadFirmwareUsb: plain({
    command: 'upload_firmware_usb',
    args: (serial: string, packagePath: string, onProgress: unknown) => ({ serial, packagePath, onProgress }),
    reply: z.unknown(),
    offline: refuse('USB updates require the desktop runtime'),
  }),
  uploadCalibrationUsb: plain({
    command: 'upload_calibration_usb',
    args: (serial: string, calibrationPackage: string, onProgress: unknown) => ({
      serial,
      calibrationPackage,
      onProgress,
    }),
    reply: z.unknown(),
    offline: refuse('USB updates require the desktop runtime'),
  }),
};

export type CommandTable = typeof commandTable;
export type CommandName = keyof CommandTable;
