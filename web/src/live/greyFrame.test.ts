import { describe, expect, it } from 'vitest';
import { expandGrey, greyPicture, isGreyReply, parseGreyFrame } from './greyFrame';

/** An "ORXG" payload of the given size and grey bytes, optionally at an odd offset of its buffer. */
function payload(width: number, height: number, grey: number[], { version = 1, offset = 0, magic = 'ORXG' } = {}) {
  const bytes = new Uint8Array(offset + 16 + grey.length);
  const view = new DataView(bytes.buffer, offset);
  bytes.set(
    [...magic].map((c) => c.charCodeAt(0)),
    offset,
  );
  view.setUint16(4, version, true);
  view.setUint32(8, width, true);
  view.setUint32(12, height, true);
  bytes.set(grey, offset + 16);
  return bytes.subarray(offset);
}

describe('grey frames', () => {
  it.each([
    ['a 3x2 picture', 3, 2, [0, 1, 127, 128, 254, 255], 0],
    ['a picture at an odd offset of its buffer', 2, 1, [9, 200], 5],
  ])('%s expands to opaque RGBA with equal channels', (_name, width, height, grey, offset) => {
    const picture = greyPicture(payload(width, height, grey, { offset }));
    expect(picture.width).toBe(width);
    expect(picture.height).toBe(height);
    expect([...picture.rgba]).toEqual(grey.flatMap((v) => [v, v, v, 255]));
  });

  it('expands into a buffer kept from the previous picture, leaving nothing of it', () => {
    const buffer = new Uint8ClampedArray(2 * 2 * 4).fill(77);
    for (const grey of [
      [1, 2, 3, 4],
      [250, 0, 9, 128],
    ]) {
      const frame = parseGreyFrame(payload(2, 2, grey, { offset: 3 }));
      expandGrey(frame.pixels, buffer);
      expect([...buffer]).toEqual(grey.flatMap((v) => [v, v, v, 255]));
    }
  });

  it.each([
    ['a short payload', new Uint8Array(15), 'invalid grey frame header'],
    ['another magic', payload(1, 1, [0], { magic: 'ORXI' }), 'invalid grey frame header'],
    ['another version', payload(1, 1, [0], { version: 2 }), 'unsupported grey frame version 2'],
    ['fewer pixels than declared', payload(2, 2, [1, 2, 3]), 'grey frame does not match its declared size'],
    ['more pixels than declared', payload(1, 1, [1, 2]), 'grey frame does not match its declared size'],
    ['no pixels', payload(0, 0, []), 'grey frame does not match its declared size'],
  ])('%s is refused', (_name, bytes, message) => {
    expect(() => greyPicture(bytes)).toThrow(message);
  });

  it.each([
    ['application/octet-stream', true],
    ['Application/Octet-Stream', true],
    ['image/jpeg', false],
    [null, false],
  ])('a reply of type %s holds the grey form: %s', (type, grey) => {
    expect(isGreyReply(type)).toBe(grey);
  });
});
