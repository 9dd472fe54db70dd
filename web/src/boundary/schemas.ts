// Reply schemas of the backend's commands. Every reply is parsed here before any panel sees it; records
// accept and drop extra fields, and 64-bit ids, timestamps and counters travel as decimal-digit texts.
import { z } from 'zod';

// The page runs under a policy without 'unsafe-eval': keep zod from probing `new Function`.
z.config({ jitless: true });

export const digits = z.string().regex(/^[0-9]+$/, 'expected decimal digits');
const count = z.number().int().min(0);
const size = z.number().int().gt(0);
const finite = z.number().finite();
export const serialPattern = /^ORX[0-9A-F]{16}$/;
const serial = z.string().regex(serialPattern, 'serial must be ORX followed by 16 upper-case hex digits');

export const subsystemNames = [
  'device',
  'stream',
  'session',
  'pointCloud',
  'control',
  'record',
  'station',
  'diagnostics',
  'protocol',
] as const;
export const Subsystem = z.enum(subsystemNames);
export type Subsystem = z.infer<typeof Subsystem>;

export const CommandErrorSchema = z.object({
  code: z.string(),
  severity: z.enum(['warning', 'error']),
  subsystem: Subsystem,
  retryable: z.boolean(),
  messageKey: z.string(),
  actionKey: z.string().nullable(),
  context: z.record(z.string(), z.unknown()),
  raw: z.string(),
});
export type CommandError = z.infer<typeof CommandErrorSchema>;

export const DeviceSummarySchema = z.object({
  id: z.string(),
  serial,
  model: z.string(),
  usbIdentity: z.string(),
  firmware: z.string().nullable(),
  state: z.enum(['available', 'busy', 'disconnected']),
  backend: z.string(),
  controlTransport: z.enum(['unavailable', 'uvcVendor']),
  depthFilterControlAvailable: z.boolean(),
});
export type DeviceSummary = z.infer<typeof DeviceSummarySchema>;

export const SupportFlagSchema = z.object({ supported: z.boolean(), reason: z.string().nullable() });

export const ProfileIntrinsicsSchema = z.object({
  width: size,
  height: size,
  fx: finite.gt(0),
  fy: finite.gt(0),
  cx: finite,
  cy: finite,
});

export const StreamProfileSummarySchema = z.object({
  deviceSerial: serial.optional(),
  profileIndex: count,
  streamId: count,
  formatId: count,
  stream: z.string(),
  width: size,
  height: size,
  fps: z.number().gt(0),
  format: z.string(),
  strideBytes: count,
  compressed: z.boolean(),
  nativeFormat: z.string(),
  nativeDescription: z.string(),
  previewSupport: SupportFlagSchema,
  pointCloudSupport: SupportFlagSchema,
  recordSupport: SupportFlagSchema,
  intrinsics: ProfileIntrinsicsSchema.nullable(),
});
export type StreamProfileSummary = z.infer<typeof StreamProfileSummarySchema>;

export const Severity = z.enum(['info', 'warning', 'error']);
export type Severity = z.infer<typeof Severity>;

export const DiagnosticEntrySchema = z.object({
  id: z.string(),
  timestamp: z.string(),
  severity: Severity,
  subsystem: Subsystem,
  code: z.string(),
  summaryKey: z.string(),
  raw: z.string(),
  detail: z.string().nullable().optional(),
  retryable: z.boolean().optional(),
  actionKey: z.string().nullable().optional(),
});
export type DiagnosticEntry = z.infer<typeof DiagnosticEntrySchema>;

export const RuntimeCapabilitiesSchema = z.object({
  preview: z.boolean(),
  recording: z.boolean(),
  deviceControl: z.boolean(),
});

export const CorvelBootstrapSchema = z.object({
  fixture: z.boolean(),
  runtimeCapabilities: RuntimeCapabilitiesSchema,
  devices: z.array(DeviceSummarySchema),
  profiles: z.array(StreamProfileSummarySchema),
  diagnostics: z.array(DiagnosticEntrySchema),
});
export type CorvelBootstrap = z.infer<typeof CorvelBootstrapSchema>;

export const TransportCapabilitiesSchema = z.object({ uvc: z.boolean(), ncm: z.boolean() });

const mediaType = z.enum(['depth16le', 'image/jpeg', 'application/octet-stream']);

export const LiveFrameSetMemberReplySchema = z.object({
  streamId: count,
  formatId: count,
  width: size,
  height: size,
  strideBytes: count,
  mediaType,
  dataSize: count,
});

export const LiveFrameSetReplySchema = z.object({
  sessionId: digits,
  frameSetId: digits,
  nativeTimestampUs: digits,
  members: z.array(LiveFrameSetMemberReplySchema).min(3),
});
export type LiveFrameSetReply = z.infer<typeof LiveFrameSetReplySchema>;

export const LiveStreamFrameReplySchema = z.object({
  streamId: count,
  frameSetId: digits,
  formatId: count,
  width: size,
  height: size,
  strideBytes: count,
  nativeSequence: count,
  deviceTimestampUs: digits,
  syncFlags: count,
  token: digits,
  mediaType,
  dataSize: count,
});

export const LiveStreamFramesReplySchema = z.object({
  sessionId: digits,
  frames: z.array(LiveStreamFrameReplySchema),
});

export type LiveStreamFramesReply = z.infer<typeof LiveStreamFramesReplySchema>;

export const LiveSessionStatisticsSchema = z.object({
  sessionId: digits,
  emittedFrameSets: digits,
  rejectedMetadata: digits,
  rejectedRepeated: digits,
  rejectedDuplicate: digits,
  droppedOverflow: digits,
  droppedIncomplete: digits,
  consumerReplaced: digits,
  streamReplaced: digits,
  streamFrames: digits,
  streamGateHeld: digits,
  streamGateOverwritten: digits,
  streamPairs: digits,
  workerRounds: digits,
  workerFrames: digits,
  streamRepeated: digits.optional(),
  workerError: z.string().nullable(),
});

export type LiveSessionStatistics = z.infer<typeof LiveSessionStatisticsSchema>;

export const DeviceDepthFilterSettingsSchema = z
  .object({
    confidenceThreshold: finite.min(0).max(1),
    minimumDepthMm: finite.min(0).max(65535),
    maximumDepthMm: finite.min(0).max(65535),
    spatialFilterDeltaQ4: z.number().int().min(0).max(65535),
  })
  .superRefine((value, ctx) => {
    if (value.minimumDepthMm !== 0 && value.maximumDepthMm !== 0 && value.minimumDepthMm > value.maximumDepthMm) {
      ctx.addIssue({
        code: 'custom',
        message: 'minimumDepthMm must not exceed maximumDepthMm',
        path: ['maximumDepthMm'],
      });
    }
  });

export type DeviceDepthFilterSettings = z.infer<typeof DeviceDepthFilterSettingsSchema>;

export const ExposureSettingsSchema = z.object({
  aeEnabled: z.boolean(),
  aeSetpoint: z.number().int().min(0).max(254),
  shutterUs: z.number().int().min(30).max(28000),
  againX100: z.number().int().min(100).max(198),
  dgainX100: z.number().int().min(100).max(800),
  ispgainX100: z.number().int().min(100).max(1600),
  clamped: z.boolean().optional(),
});
export type ExposureSettings = z.infer<typeof ExposureSettingsSchema>;

export const SnapshotResultSchema = z.object({ path: z.string(), frameSetId: digits, files: z.array(z.string()) });

export const RecordingStatusSchema = z.object({
  sessionId: digits,
  destination: z.string(),
  partialPath: z.string(),
  startedAtUnixMs: digits.optional(),
  active: z.boolean(),
  writtenFrameSets: digits,
  droppedFrameSets: digits,
  error: z.string().nullable(),
});

export type RecordingStatus = z.infer<typeof RecordingStatusSchema>;

export const DepthSampleSchema = z.object({
  frameSetId: digits,
  x: count,
  y: count,
  millimeters: count,
  valid: z.boolean(),
});

export const PointCloudExportResultSchema = z.object({
  frameSetId: digits,
  path: z.string().min(1),
  pointCount: count,
  unit: z.literal('metres'),
  coordinateSystem: z.string().min(1),
});

/** The camera's own facts over its USB file service: firmware version and calibration time (seconds). */
export const UsbDeviceInfoSchema = z.object({
  firmwareVersion: z.string().nullable(),
  calibrationMtime: z.number().int().min(0).nullable(),
});
export type UsbDeviceInfo = z.infer<typeof UsbDeviceInfoSchema>;

export const UploadProgressSchema = z.object({ sentBytes: count, totalBytes: count });
export type UploadProgress = z.infer<typeof UploadProgressSchema>;

const usbId = z.number().int().min(0).max(65535).nullable();

export const SerialPortInfoSchema = z.object({
  path: z.string().min(1),
  kind: z.enum(['usbAcm', 'usbSerial']),
  vendorId: usbId,
  productId: usbId,
  manufacturer: z.string().nullable(),
  product: z.string().nullable(),
  serialNumber: z.string().nullable(),
  driver: z.string().nullable(),
});

export const SerialPortListSchema = z.object({
  // The port the station has open now (null: none) and whether the chosen port is that one: a choice
  // takes effect when a configuration is loaded, so until then the station keeps the link it has.
  activePort: z.string().nullable(),
  selectionApplied: z.boolean(),
  configPath: z.string(),
  currentPort: z.string(),
  configBaselineMm: z.number().nullable().optional(),
  ports: z.array(SerialPortInfoSchema),
  note: z.string().nullable(),
});
export type SerialPortList = z.infer<typeof SerialPortListSchema>;

export const CalibrationSummarySchema = z.object({
  baselineMm: z.string().nullable(),
  finishedUnixS: z.string().nullable(),
  runDir: z.string().nullable(),
  note: z.string(),
});

export const AccuracyProgressSchema = z.object({
  running: z.boolean(),
  framesUsed: z.number(),
  framesRequested: z.number(),
});

const pair = z.tuple([z.number(), z.number()]);

export const AccuracyReferenceSchema = z.object({
  distanceMm: z.number(),
  disparityPx: z.number(),
  mmPerPx: z.number(),
  quantizationMm: z.number(),
  noiseExpectedMm: pair,
  noiseLimitMm: pair,
  framePlanarityLimitMm: pair,
  systematicPlanarityLimitMm: pair,
  zErrorLimitMm: pair,
  noiseLimitPx: pair,
  systematicLimitPx: pair,
  zErrorLimitPx: pair,
});

const verdict = z.enum(['good', 'fair', 'poor']).nullable();
const numberOrNull = z.number().nullable();

export const AccuracyResultSchema = z.object({
  roi: z.object({ left: z.number(), top: z.number(), width: z.number(), height: z.number() }),
  pixelCount: z.number(),
  framesCaptured: z.number(),
  framesUsed: z.number(),
  durationS: z.number(),
  fps: z.number(),
  validRatio: z.number(),
  meanZMm: z.number(),
  spatialStdMm: z.number(),
  planeDepthMm: numberOrNull,
  zErrorMm: numberOrNull,
  zErrorPct: numberOrNull,
  rmsErrorMm: z.number(),
  rmsErrorFrameMm: z.number(),
  subpixelRmsPx: numberOrNull,
  subpixelRmsFramePx: numberOrNull,
  temporalNoiseMm: z.number(),
  temporalNoiseMedianMm: z.number(),
  temporalNoisePx: numberOrNull,
  outlierRatio: z.number(),
  tiltDeg: z.number(),
  driftMm: z.number(),
  fillRatioSpread: z.number(),
  intrinsics: z.object({ fx: z.number(), fy: z.number(), cx: z.number(), cy: z.number() }),
  baselineMm: numberOrNull,
  baselineSource: z.string().optional(),
  reference: AccuracyReferenceSchema.nullable(),
  verdicts: z.object({
    fill: verdict,
    planarity: verdict,
    framePlanarity: verdict,
    zError: verdict,
    noise: verdict,
    subpixel: verdict,
  }),
  summary: z.string(),
  savedTo: z.string().optional(),
  geometryNote: z.string().optional(),
  note: z.string().optional(),
});

export const ArmProbeSchema = z.object({ online: z.literal(true), line: z.string() });

export const ChessboardDetectionSchema = z.object({
  ok: z.literal(true),
  pattern: z.object({ cols: z.number().int().min(2), rows: z.number().int().min(2) }),
  image: z.object({ width: size, height: size }),
  corners: z.array(pair).min(1),
  center: pair,
  margin_px: z.number(),
});

export function stationReply<T extends z.ZodType>(result: T) {
  return z.union([z.object({ ok: z.literal(true), result }), z.object({ ok: z.literal(false), error: z.string() })]);
}
export type StationReply<T> = { ok: true; result: T } | { ok: false; error: string };
