// Hand-written proto3 encoders for the recording's messages. Every encoder is a template run twice:
// once over a counter to learn the exact size, once over the buffer of that size, so no buffer grows.
#include "recording/recording_messages.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace orx::recording {
namespace {

// Wire types in the low three bits of each tag. Tag writes (field << 3) | wire, so field 1 as a
// string is (1 << 3) | 2 = 0x0A, one byte.
enum Wire : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// Counts the 7-bit groups a varint needs. 0 takes 1 byte, 127 takes 1, and 300 takes 2: one shift
// leaves 2, which is below 0x80.
std::size_t varint_size(uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

// Counts bytes.
struct Sizer {
  // Runs the same calls as Writer but only adds up lengths, so both passes agree byte for byte
  // when the body is deterministic.
  std::size_t n = 0;
  void byte(uint8_t) { ++n; }
  void bytes(const void*, std::size_t size) { n += size; }
  void varint(uint64_t v) { n += varint_size(v); }
};

// Writes into a buffer that was sized by a Sizer run.
struct Writer {
  // Has no end bound of its own: the earlier Sizer pass decides the room, and the callers check
  // the end pointer afterwards.
  uint8_t* p;
  void byte(uint8_t b) { *p++ = b; }
  void bytes(const void* data, std::size_t size) {
    if (size) std::memcpy(p, data, size);
    p += size;
  }
  // Writes low 7-bit groups first, with the high bit marking that more follow. 300 becomes 0xAC
  // 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) *p++ = static_cast<uint8_t>(v | 0x80), v >>= 7;
    *p++ = static_cast<uint8_t>(v);
  }
};

template <class Out>
struct Proto {
  Out& out;
  void tag(uint32_t field, Wire wire) { out.varint((field << 3) | wire); }
  void uint(uint32_t field, uint64_t v) {
    // Zero is the proto3 default and is left out: no tag and no bytes.
    if (v == 0) return;
    tag(field, kVarint);
    out.varint(v);
  }
  // A negative value is sign-extended to 64 bits, so -1 takes the full 10-byte varint, as proto3
  // encodes int32 enums.
  void enumeration(uint32_t field, int32_t v) { uint(field, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  void boolean(uint32_t field, bool v) { uint(field, v ? 1 : 0); }
  void fixed32(uint32_t field, uint32_t v) {
    // A zero width, height or step is omitted like any default. The same rule drops the x offset
    // of 0 in the point-cloud fields.
    if (v == 0) return;
    tag(field, kFixed32);
    for (int i = 0; i < 4; ++i) out.byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Copies the bit pattern and emits it least significant byte first, giving little-endian output
  // whatever the host order.
  void raw_double(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) out.byte(static_cast<uint8_t>(bits >> (8 * i)));
  }
  // Zero is the default and left out; NaN compares unequal to zero and is written.
  void dbl(uint32_t field, double v) {
    if (v == 0.0) return;
    tag(field, kFixed64);
    raw_double(v);
  }
  void bytes(uint32_t field, const void* data, std::size_t size) {
    bytes_head(field, size);
    if (size) out.bytes(data, size);
  }
  // The tag and length of a bytes field whose content the caller places right after.
  void bytes_head(uint32_t field, std::size_t size) {
    // An empty payload writes neither tag nor length. Bytes and str therefore omit empty fields
    // entirely, and a point-cloud head with xyz_size 0 has no field 6.
    if (size == 0) return;
    tag(field, kLength);
    out.varint(size);
  }
  void str(uint32_t field, std::string_view s) { bytes(field, s.data(), s.size()); }
  // The length is 8 bytes per value; a 9-value matrix gives length 72. Unlike nested messages, an
  // empty span writes nothing.
  void packed_doubles(uint32_t field, std::span<const double> values) {
    if (values.empty()) return;
    tag(field, kLength);
    out.varint(values.size() * 8);
    for (double v : values) raw_double(v);
  }
  template <class Range>
  void packed_enums(uint32_t field, const Range& values) {
    if (values.empty()) return;
    // The length comes before the values, so their varint sizes are summed first. Stream roles 1
    // to 3 each take one byte.
    std::size_t size = 0;
    for (auto v : values) size += varint_size(static_cast<uint64_t>(static_cast<int64_t>(v)));
    tag(field, kLength);
    out.varint(size);
    for (auto v : values) out.varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
  // A nested message, written even when empty: its size comes from a counting pass.
  template <class Body>
  void nested(uint32_t field, Body body) {
    // The body runs once more into a local Sizer to learn the length. Each nesting level repeats
    // its body again, and this happens inside both outer passes.
    Sizer s;
    Proto<Sizer> counter{s};
    body(counter);
    tag(field, kLength);
    out.varint(s.n);
    body(*this);
  }
  void timestamp(uint32_t field, uint64_t time_ns) {
    // Splits nanoseconds into seconds and nanos. For example, 1500000000 becomes seconds 1 and
    // nanos 500000000. A zero time still writes the empty message: tag and length 0.
    nested(field, [&](auto& p) {
      p.uint(1, time_ns / 1000000000ull);
      p.uint(2, time_ns % 1000000000ull);
    });
  }
  void vector3(uint32_t field, const Vec3& v) {
    // All-zero components give an empty nested message, which is still written.
    nested(field, [&](auto& p) { p.dbl(1, v.x), p.dbl(2, v.y), p.dbl(3, v.z); });
  }
  void quaternion(uint32_t field, const Quat& q) {
    // The default Quat has w = 1, so only field 4 appears for the identity rotation.
    nested(field, [&](auto& p) { p.dbl(1, q.x), p.dbl(2, q.y), p.dbl(3, q.z), p.dbl(4, q.w); });
  }
};

// Sizes, allocates once, writes, and checks that both passes agreed.
template <class Body>
std::vector<uint8_t> encode(Body body) {
  Sizer sizer;
  Proto<Sizer> count{sizer};
  body(count);
  std::vector<uint8_t> buffer(sizer.n);
  Writer writer{buffer.data()};
  Proto<Writer> write{writer};
  body(write);
  // Whatever count disagrees with the written end throws instead of returning a short or overrun
  // buffer.
  if (writer.p != buffer.data() + buffer.size()) throw std::logic_error("protobuf size pass disagrees");
  return buffer;
}

// Sizes now and writes later, into storage of exactly that size.
template <class Body>
SizedMessage sized(Body body) {
  Sizer sizer;
  Proto<Sizer> count{sizer};
  body(count);
  const std::size_t size = sizer.n;
  // The body is captured by value, but its spans and string_views still point at the caller's
  // data, so write must run while that data lives.
  return {size, [body, size](uint8_t* out) {
            Writer writer{out};
            Proto<Writer> write{writer};
            body(write);
            // This check runs after writing into the caller's storage, comparing against the size
            // handed out earlier.
            if (writer.p != out + size) throw std::logic_error("protobuf size pass disagrees");
          }};
}

std::vector<uint8_t> materialize(const SizedMessage& m) {
  std::vector<uint8_t> buffer(m.size);
  m.write(buffer.data());
  return buffer;
}

}  // namespace

std::vector<uint8_t> encode_device_info(const DeviceInfoMessage& m) {
  // Fields follow number order. Zero vendor or product ids and empty strings are left out.
  return encode([&](auto& p) {
    p.str(1, m.serial);
    p.uint(2, m.usb_vendor_id);
    p.uint(3, m.usb_product_id);
    p.str(4, m.model);
    p.str(5, m.firmware_version);
    p.str(6, m.calibration_id);
  });
}

std::vector<uint8_t> encode_session_event(const SessionEventMessage& m) {
  return encode([&](auto& p) {
    p.enumeration(1, static_cast<int32_t>(m.state));
    p.str(2, m.device_serial);
    p.uint(3, m.host_time_ns);
    p.str(4, m.detail);
    // The two anchors and the clock-domain string in field 7 appear only on the event that has
    // them. A zero anchor is still dropped by uint.
    if (m.has_anchor) {
      p.uint(5, m.device_anchor_us);
      p.uint(6, m.epoch_anchor_ns);
      p.str(7, "device_monotonic_us");
    }
  });
}

std::vector<uint8_t> encode_setting_snapshot(uint64_t device_timestamp_us,
                                             const std::vector<std::pair<std::string, std::string>>& values) {
  return encode([&](auto& p) {
    p.uint(1, device_timestamp_us);
    // Each pair becomes one repeated nested field 2, in the order given. An empty pair still
    // writes a 2-byte empty entry.
    for (const auto& [key, json] : values) p.nested(2, [&](auto& v) { v.str(1, key), v.str(2, json); });
  });
}

std::vector<uint8_t> encode_frame_set(const FrameSetMessage& m) {
  return encode([&](auto& p) {
    p.uint(1, m.frame_set_id);
    p.uint(2, m.device_timestamp_us);
    for (const auto& member : m.members)
      p.nested(3, [&](auto& f) {
        f.enumeration(1, static_cast<int32_t>(member.stream));
        f.uint(2, member.sequence);
        f.str(3, member.channel);
      });
    p.packed_enums(4, m.selected_streams);
    // A false complete flag is omitted, as is an empty selected_streams list.
    p.boolean(5, m.complete);
  });
}

SizedMessage sized_raw_image(uint64_t time_ns, uint32_t width, uint32_t height, std::string_view encoding,
                             uint32_t step, std::span<const uint8_t> data, std::string_view frame_id) {
  // [=] copies the spans and views, not the pixel bytes themselves.
  return sized([=](auto& p) {
    p.timestamp(1, time_ns);
    p.fixed32(2, width);
    p.fixed32(3, height);
    p.str(4, encoding);
    p.fixed32(5, step);
    p.bytes(6, data.data(), data.size());
    p.str(7, frame_id);
  });
}

SizedMessage sized_compressed_image(uint64_t time_ns, std::span<const uint8_t> data, std::string_view format,
                                    std::string_view frame_id) {
  return sized([=](auto& p) {
    p.timestamp(1, time_ns);
    p.bytes(2, data.data(), data.size());
    p.str(3, format);
    p.str(4, frame_id);
  });
}

std::vector<uint8_t> encode_raw_image(uint64_t time_ns, uint32_t width, uint32_t height, std::string_view encoding,
                                      uint32_t step, std::span<const uint8_t> data, std::string_view frame_id) {
  // Sizes, allocates exactly once, and writes through the same body as sized_raw_image.
  return materialize(sized_raw_image(time_ns, width, height, encoding, step, data, frame_id));
}

std::vector<uint8_t> encode_compressed_image(uint64_t time_ns, std::span<const uint8_t> data, std::string_view format,
                                             std::string_view frame_id) {
  return materialize(sized_compressed_image(time_ns, data, format, frame_id));
}

std::vector<uint8_t> encode_point_cloud(uint64_t time_ns, std::string_view frame_id, std::span<const uint8_t> xyz) {
  return materialize(sized_point_cloud(time_ns, frame_id, xyz));
}

namespace {
// The point-cloud fields in number order; the points themselves are field 6, the last one.
template <class P>
void point_cloud_fields_before_points(P& p, uint64_t time_ns, std::string_view frame_id) {
  p.timestamp(1, time_ns);
  p.str(2, frame_id);
  // An identity pose: the empty position vector and the quaternion with only w = 1 written.
  p.nested(3, [&](auto& pose) {
    pose.vector3(1, Vec3{});
    pose.quaternion(2, Quat{});
  });
  // 12 is the point stride: three 4-byte floats. The three field entries give offsets 0, 4 and 8.
  p.fixed32(4, 12);
  for (uint32_t i = 0; i < 3; ++i)
    p.nested(5, [&](auto& f) {
      f.str(1, i == 0 ? "x" : i == 1 ? "y" : "z");
      f.fixed32(2, 4 * i);
      f.enumeration(3, 7);  // FLOAT32
    });
}
}  // namespace

SizedMessage sized_point_cloud(uint64_t time_ns, std::string_view frame_id, std::span<const uint8_t> xyz) {
  return sized([=](auto& p) {
    point_cloud_fields_before_points(p, time_ns, frame_id);
    p.bytes(6, xyz.data(), xyz.size());
  });
}

std::size_t point_cloud_head(uint64_t time_ns, std::string_view frame_id, std::size_t xyz_size, uint8_t* out) {
  // Both pass the same before-points fields, so these bytes followed by xyz_size point bytes equal
  // what sized_point_cloud produces when xyz_size is nonzero.
  auto body = [&](auto& p) {
    point_cloud_fields_before_points(p, time_ns, frame_id);
    p.bytes_head(6, xyz_size);
  };
  Sizer sizer;
  Proto<Sizer> count{sizer};
  body(count);
  // A null out makes the call size-only, so a caller can learn the head length before placing it.
  if (out) {
    Writer writer{out};
    Proto<Writer> write{writer};
    body(write);
  }
  // This is the head length only. The whole message is this plus xyz_size.
  return sizer.n;
}

std::vector<uint8_t> encode_camera_calibration(uint64_t time_ns, uint32_t width, uint32_t height,
                                               std::string_view distortion_model, std::span<const double> d,
                                               std::span<const double, 9> k, std::span<const double, 9> r,
                                               std::span<const double, 12> pm, std::string_view frame_id) {
  return encode([&](auto& p) {
    p.timestamp(1, time_ns);
    p.fixed32(2, width);
    p.fixed32(3, height);
    p.str(4, distortion_model);
    // The distortion list may be empty and is then left out. The k, r and pm spans have fixed
    // lengths of 72, 72 and 96 payload bytes.
    p.packed_doubles(5, d);
    p.packed_doubles(6, k);
    p.packed_doubles(7, r);
    p.packed_doubles(8, pm);
    p.str(9, frame_id);
  });
}

std::vector<uint8_t> encode_frame_transform(uint64_t time_ns, std::string_view parent, std::string_view child,
                                            const Vec3& translation, const Quat& rotation) {
  return encode([&](auto& p) {
    // Parent and child frame names come after the timestamp, and then the pose.
    p.timestamp(1, time_ns);
    p.str(2, parent);
    p.str(3, child);
    p.vector3(4, translation);
    p.quaternion(5, rotation);
  });
}

}  // namespace orx::recording
