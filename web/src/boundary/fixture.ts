// What the command client answers when no host serves the page (a plain browser, `npm run dev`), so the
// interface still renders: one camera with four profiles and one start-up notice.
import type { CorvelBootstrap, StreamProfileSummary } from './schemas';

export const emptyBootstrap: CorvelBootstrap = {
  fixture: false,
  runtimeCapabilities: { preview: false, recording: false, deviceControl: false },
  devices: [],
  profiles: [],
  diagnostics: [],
};

const fixtureSerial = 'ORX0123456789ABCDEF';

const supported = { supported: true, reason: null };
const unsupported = (reason: string) => ({ supported: false, reason });
const noPointCloud = unsupported('point cloud requires a Depth16 primary profile');
const roleUnsupported = unsupported('stream role is not supported by the current strict session');

function profile(fields: Omit<StreamProfileSummary, 'deviceSerial' | 'intrinsics'>): StreamProfileSummary {
  return { deviceSerial: fixtureSerial, intrinsics: null, ...fields };
}

const irProfile = (profileIndex: number, streamId: number, stream: string) =>
  profile({
    profileIndex,
    streamId,
    stream,
    formatId: 2,
    width: 640,
    height: 480,
    fps: 30,
    strideBytes: 0,
    compressed: true,
    nativeFormat: 'MJPG',
    nativeDescription: 'Motion-JPEG',
    format: 'MJPEG_GRAY8',
    previewSupport: supported,
    pointCloudSupport: noPointCloud,
    recordSupport: supported,
  });

export function fixtureBootstrap(): CorvelBootstrap {
  return {
    fixture: true,
    runtimeCapabilities: { preview: false, recording: false, deviceControl: false },
    devices: [
      {
        id: 'usb:3-2:ORX0123456789ABCDEF',
        serial: fixtureSerial,
        model: 'Dravolune Q218',
        usbIdentity: 'a5e7:4301',
        firmware: null,
        state: 'available',
        backend: 'fixture',
        controlTransport: 'unavailable',
        depthFilterControlAvailable: false,
      },
    ],
    profiles: [
      profile({
        profileIndex: 0,
        streamId: 1,
        stream: 'DEPTH',
        formatId: 1,
        width: 640,
        height: 384,
        fps: 15,
        strideBytes: 1280,
        compressed: false,
        nativeFormat: 'Y16',
        nativeDescription: '16-bit Greyscale',
        format: 'DEPTH16_LE',
        previewSupport: supported,
        pointCloudSupport: unsupported('native calibration is unavailable in the UI fixture'),
        recordSupport: supported,
      }),
      irProfile(1, 2, 'LEFT_IR'),
      irProfile(2, 3, 'RIGHT_IR'),
      profile({
        profileIndex: 3,
        streamId: 99,
        stream: 'VENDOR_AUX',
        formatId: 42,
        width: 16,
        height: 16,
        fps: 1,
        strideBytes: 32,
        compressed: false,
        nativeFormat: 'VND0',
        nativeDescription: 'Vendor auxiliary stream',
        format: 'UNKNOWN',
        previewSupport: roleUnsupported,
        pointCloudSupport: noPointCloud,
        recordSupport: roleUnsupported,
      }),
    ],
    diagnostics: [
      {
        id: 'fixture-1',
        timestamp: '23:42:06.113',
        severity: 'info',
        subsystem: 'device',
        code: 'DEVICE_FIXTURE_READY',
        summaryKey: 'logs.fixtureReady',
        raw: 'UI fixture boundary active; native hardware adapters are not connected.',
      },
    ],
  };
}
