// Types of the recording builder shared by the unit tests and the browser run.
export function descriptorSet(): Uint8Array;
export const topics: Record<1 | 2 | 3 | 'frameSets', string>;
export interface RecordingOptions {
  frames?: number;
  chunkSize?: number;
  /** Bytes of a point-cloud message written with every frame set, in the same chunk as its images. */
  pointCloudBytes?: number;
  compressed?: boolean;
  messageEncoding?: string;
  depthSchemaName?: string;
  depthSchema?: { encoding?: string; data?: Uint8Array };
  duplicateImageChannel?: boolean;
  omitFrameSetChannel?: boolean;
  duplicateFrameSetChannel?: boolean;
  startUs?: bigint;
  periodUs?: bigint;
  publishTimeOf?: (index: number) => bigint | undefined;
  depthOf?: (
    index: number,
  ) => { width: number; height: number; step: number; data: Uint8Array; encoding?: string } | undefined;
  jpegOf?: (index: number, stream: number) => Uint8Array | undefined;
  dropImage?: (index: number, stream: number) => boolean;
  repeatImage?: (index: number, stream: number) => boolean;
  strayImage?: (index: number) => boolean;
  frameSetIdOf?: (index: number) => number | string | undefined;
  frameSetOf?: (index: number, record: Record<string, unknown>) => Record<string, unknown>;
}
export function buildRecording(options?: RecordingOptions): Promise<Uint8Array>;
