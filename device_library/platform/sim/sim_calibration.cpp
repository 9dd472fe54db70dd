// The simulated camera's stereo calibration: a plausible fisheye stereo pair whose rectified left
// projection is exactly the depth intrinsics, with the rectifying rotations of its R and T, packed as
// calibration.tar.gz with libarchive.
#include "platform/sim/sim_calibration.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace orx::sim {
namespace {

// Prints with "%.9g", so up to nine significant digits and no trailing zeros: 385.25 gives
// "385.25" and -50 gives "-50". Very large or small values switch to exponent form. Any such text
// fits the 40-byte buffer.
std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Writes one INI section from a row-major array of rows * cols values: the header, the rows and
// cols keys, then one "rowN = a, b, ..." line per row, and a closing blank line. For example,
// STEREO_T with the default T gives "row0 = -50", "row1 = 0.35" and "row2 = -0.25".
std::string matrix_section(const char* name, int rows, int cols, const double* values) {
  std::string text =
      std::string("[") + name + "]\nrows = " + std::to_string(rows) + "\ncols = " + std::to_string(cols) + "\n";
  for (int r = 0; r < rows; ++r) {
    text += "row" + std::to_string(r) + " = ";
    for (int c = 0; c < cols; ++c) {
      if (c > 0) text += ", ";
      text += number(values[r * cols + c]);
    }
    text += "\n";
  }
  return text + "\n";
}

// R = cos(a) I + (1 - cos(a)) k k^T + sin(a) [k]x for the rotation vector a k.
void rodrigues(const double v[3], double R[9]) {
  // The angle is the vector's length. Below 1e-15 the axis cannot be normalised, so the identity
  // is written instead; indices 0, 4 and 8 are the only ones with i % 4 == 0.
  const double a = std::hypot(v[0], v[1], v[2]);
  if (a < 1e-15) {
    for (int i = 0; i < 9; ++i) R[i] = i % 4 == 0 ? 1.0 : 0.0;
    return;
  }
  const double k[3] = {v[0] / a, v[1] / a, v[2] / a};
  const double c = std::cos(a), s = std::sin(a), C = 1 - c;
  // The skew-symmetric matrix of k, row-major, so that cross times x equals k × x.
  const double cross[9] = {0, -k[2], k[1], k[2], 0, -k[0], -k[1], k[0], 0};
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col)
      R[r * 3 + col] = (r == col ? c : 0.0) + C * k[r] * k[col] + s * cross[r * 3 + col];
}

// The rotation vector of a rotation of less than half a turn.
void rotation_vector(const double R[9], double v[3]) {
  // The trace of a rotation is 1 + 2 cos(a). The clamp keeps rounding from pushing acos out of its
  // domain.
  const double cos_a = std::clamp((R[0] + R[4] + R[8] - 1) / 2, -1.0, 1.0);
  const double a = std::acos(cos_a);
  // The antisymmetric part of R is 2 sin(a) k. Scaling it by a / (2 sin a) leaves a k, for example
  // 0.1 on the z axis for a 0.1-radian turn about z. Near zero angle sin a ≈ a, so the plain
  // halving is used there.
  const double axis[3] = {R[7] - R[5], R[2] - R[6], R[3] - R[1]};
  const double s = std::sin(a);
  for (int i = 0; i < 3; ++i) v[i] = s < 1e-15 ? axis[i] / 2 : axis[i] * a / (2 * s);
}

// Every key of the table must appear in `known`. The first one that does not throws, with its
// dotted name such as "stereo.scale".
void check_known_keys(const toml::table& t, const std::string& prefix, std::initializer_list<const char*> known) {
  for (const auto& [key, value] : t) {
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key.str() == k; }))
      throw SimConfigError("simulated camera key '" + prefix + "." + std::string(key.str()) + "' is not known");
  }
}

// A missing key keeps `fallback`. A present key must read as a double (TOML integers convert too)
// within [lo, hi]. The negated test also rejects NaN, which fails both comparisons.
double number_key(const toml::table& t, const std::string& prefix, const char* key, double fallback, double lo,
                  double hi) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return fallback;
  const std::optional<double> v = node->value<double>();
  if (!v || !(*v >= lo && *v <= hi)) {
    char range[64];
    std::snprintf(range, sizeof range, "' must be a number from %g to %g", lo, hi);
    throw SimConfigError("simulated camera key '" + prefix + "." + key + range);
  }
  return *v;
}

// A missing key leaves `out` unchanged, so the caller's defaults stay. The error text always names
// 'stereo.', since the key is looked up in the stereo table. The array must hold exactly three
// numbers in range.
void read_triple(const toml::table& t, const char* key, double lo, double hi, double out[3]) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return;
  const toml::array* array = node->as_array();
  char what[96];
  std::snprintf(what, sizeof what, "' must be three numbers from %g to %g", lo, hi);
  const std::string error = std::string("simulated camera key 'stereo.") + key + what;
  if (array == nullptr || array->size() != 3) throw SimConfigError(error);
  for (size_t i = 0; i < 3; ++i) {
    const std::optional<double> v = (*array)[i].value<double>();
    if (!v || !(*v >= lo && *v <= hi)) throw SimConfigError(error);
    out[i] = *v;
  }
}

}  // namespace

// The eye size is fixed at 640x480 whatever the depth size. The eyes start from defaults derived
// from the depth focal lengths, and the [stereo] keys then override them one by one.
SimStereoModel parse_stereo_model(const toml::table& raw, const orx_intrinsics& depth) {
  SimStereoModel model;
  // The raw eyes are the infrared streams the camera serves (640x480).
  model.width = 640;
  model.height = 480;
  const double fx = depth.fx, fy = depth.fy;
  // The fixed offsets make the two eyes differ from each other and from the rectified projection.
  // With the default depth fx = fy = 385.25, the left eye gets fx 385.25 and fy 386.5, and the
  // right eye gets fx 388.75 and fy 389.5.
  model.left = SimEyeModel{fx, fy + 1.25, 318.25, 241.0, {0.045, -0.012, 0.0021, -0.00018}};
  model.right = SimEyeModel{fx + 3.5, fy + 4.25, 322.75, 237.5, {0.038, -0.0095, 0.0017, -0.00012}};
  double rotation_deg[3] = {0.3, -0.5, 0.4};
  double translation[3] = {-50.0, 0.35, -0.25};

  if (const toml::node* node = raw.get("stereo")) {
    const toml::table* stereo = node->as_table();
    if (stereo == nullptr) throw SimConfigError("simulated camera key 'stereo' must be a table");
    check_known_keys(*stereo, "stereo", {"rotation_deg", "translation_mm", "left", "right"});
    read_triple(*stereo, "rotation_deg", -10.0, 10.0, rotation_deg);
    read_triple(*stereo, "translation_mm", -500.0, 500.0, translation);
    // Both eyes go through the same parsing. A missing [stereo.left] or [stereo.right] table keeps
    // that eye's defaults.
    const std::pair<const char*, SimEyeModel*> eyes[2] = {{"left", &model.left}, {"right", &model.right}};
    for (const auto& [name, eye] : eyes) {
      const toml::node* eye_node = stereo->get(name);
      if (eye_node == nullptr) continue;
      const std::string prefix = std::string("stereo.") + name;
      const toml::table* t = eye_node->as_table();
      if (t == nullptr) throw SimConfigError("simulated camera key '" + prefix + "' must be a table");
      check_known_keys(*t, prefix, {"fx", "fy", "cx", "cy", "k"});
      eye->fx = number_key(*t, prefix, "fx", eye->fx, 50.0, 5000.0);
      eye->fy = number_key(*t, prefix, "fy", eye->fy, 50.0, 5000.0);
      // The principal point must lie inside the 640x480 raw image.
      eye->cx = number_key(*t, prefix, "cx", eye->cx, 0.0, double(model.width));
      eye->cy = number_key(*t, prefix, "cy", eye->cy, 0.0, double(model.height));
      if (const toml::node* k = t->get("k")) {
        const toml::array* array = k->as_array();
        if (array == nullptr || array->size() != 4)
          throw SimConfigError("simulated camera key '" + prefix + ".k' must be four numbers k1..k4");
        for (size_t i = 0; i < 4; ++i) {
          const std::optional<double> v = (*array)[i].value<double>();
          if (!v || !(*v >= -1.0 && *v <= 1.0))
            throw SimConfigError("simulated camera key '" + prefix + ".k' must be four numbers from -1 to 1");
          eye->k[i] = *v;
        }
      }
    }
  }
  // The rectified baseline ends up in P2 and, as -1 / tx, in Q, so a baseline of nearly zero
  // length is refused here.
  if (std::hypot(translation[0], translation[1], translation[2]) < 1.0)
    throw SimConfigError("simulated camera key 'stereo.translation_mm' must be at least 1 mm long");
  double rv[3];
  // Degrees are converted to radians before the axis-angle form is turned into R. The default
  // vector (0.3, -0.5, 0.4) is about 0.71 degrees long.
  for (int i = 0; i < 3; ++i) rv[i] = rotation_deg[i] * std::numbers::pi / 180.0;
  rodrigues(rv, model.R);
  for (int i = 0; i < 3; ++i) model.T[i] = translation[i];
  return model;
}

SimStereoModel sim_stereo_model(const SimCameraConfig& config) {
  // Parses the stored raw table again on each call, so the model is rebuilt rather than cached.
  // parse_sim_camera has already run the same parse on this table.
  return parse_stereo_model(config.raw, config.depth_intrinsics);
}

void rectifying_rotations(const SimStereoModel& model, double r1[9], double r2[9]) {
  // Half of the rotation to each eye, then a turn that lays the baseline on the x axis.
  double om[3];
  // om is R as axis times angle. rr turns by half of it, backwards.
  rotation_vector(model.R, om);
  const double half[3] = {-0.5 * om[0], -0.5 * om[1], -0.5 * om[2]};
  double rr[9];
  rodrigues(half, rr);
  double t[3];
  // t is the baseline T after that half rotation.
  for (int i = 0; i < 3; ++i) t[i] = rr[i * 3] * model.T[0] + rr[i * 3 + 1] * model.T[1] + rr[i * 3 + 2] * model.T[2];
  // The target direction is the x axis, with the sign of t's x. The default T, with x = -50, gives
  // (-1, 0, 0).
  const double uu[3] = {t[0] > 0 ? 1.0 : -1.0, 0, 0};
  // ww = t × uu is perpendicular to both. It is scaled to the angle between t and the x axis,
  // acos(|t_x| / |t|), so that wr turns t onto that axis.
  double ww[3] = {t[1] * uu[2] - t[2] * uu[1], t[2] * uu[0] - t[0] * uu[2], t[0] * uu[1] - t[1] * uu[0]};
  const double nw = std::hypot(ww[0], ww[1], ww[2]);
  const double nt = std::hypot(t[0], t[1], t[2]);
  // When t already lies on the x axis, nw is 0 and ww stays zero. Rodrigues then gives the
  // identity for wr.
  if (nw > 0)
    for (double& w : ww) w *= std::acos(std::fabs(t[0]) / nt) / nw;
  double wr[9];
  rodrigues(ww, wr);
  // r1 = wr · rr^T turns the left eye forward by half of R, and r2 = wr · rr turns the right eye
  // back by half. Both then share the baseline direction.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double left = 0, right = 0;
      for (int k = 0; k < 3; ++k) {
        left += wr[r * 3 + k] * rr[c * 3 + k];   // wR * rr^T
        right += wr[r * 3 + k] * rr[k * 3 + c];  // wR * rr
      }
      r1[r * 3 + c] = left;
      r2[r * 3 + c] = right;
    }
}

std::string make_calibration_ini(const SimCameraConfig& config) {
  const orx_intrinsics& depth = config.depth_intrinsics;
  const double fx = depth.fx;
  const double fy = depth.fy;
  const double cx = depth.cx;
  const double cy = depth.cy;
  const SimStereoModel model = sim_stereo_model(config);
  // A recording checks the raw eyes' size against this one.
  const unsigned source_width = model.width;
  const unsigned source_height = model.height;

  // [META] states one eye's size and the side-by-side image size, for example 640x480 and
  // 1280x480. [GDC] states the rectified size, which is the depth stream's (640x384 by default).
  std::string text = "; stereo calibration of the simulated camera " + config.serial + "\n";
  text += "[META]\nsource_single_view_size = " + std::to_string(source_width) + "x" + std::to_string(source_height) +
          "\nimage_size = " + std::to_string(source_width * 2) + "x" + std::to_string(source_height) + "\n\n";
  text += "[GDC]\nrectified_width = " + std::to_string(depth.width) +
          "\nrectified_height = " + std::to_string(depth.height) + "\n\n";
  const char* names[2] = {"LEFT_CAM", "RIGHT_CAM"};
  const SimEyeModel* eyes[2] = {&model.left, &model.right};
  for (int eye = 0; eye < 2; ++eye) {
    const SimEyeModel& m = *eyes[eye];
    // Each eye's keys are written in the order fx, cx, fy, cy, then k1..k4.
    text += std::string("[") + names[eye] + "]\nfx = " + number(m.fx) + "\ncx = " + number(m.cx) +
            "\nfy = " + number(m.fy) + "\ncy = " + number(m.cy) + "\nk1 = " + number(m.k[0]) +
            "\nk2 = " + number(m.k[1]) + "\nk3 = " + number(m.k[2]) + "\nk4 = " + number(m.k[3]) + "\n\n";
  }
  double r1[9], r2[9];
  rectifying_rotations(model, r1, r2);
  // After rectification the right eye sits on the x axis: R2 T = (tx, 0, 0).
  const double tx = r2[0] * model.T[0] + r2[1] * model.T[1] + r2[2] * model.T[2];
  // P1 is exactly the depth intrinsics with no translation, which keeps the rectified left
  // projection equal to what the vendor channel reports. P2 adds fx · tx in its fourth column;
  // with the defaults tx ≈ -50, giving about -19262.5.
  const double p1[12] = {fx, 0, cx, 0, 0, fy, cy, 0, 0, 0, 1, 0};
  const double p2[12] = {fx, 0, cx, fx * tx, 0, fy, cy, 0, 0, 0, 1, 0};
  // Q maps (u, v, disparity, 1) to homogeneous 3D. Its last row makes W = -disparity / tx, which
  // is disparity / 50 for the default baseline.
  const double q[16] = {1, 0, 0, -cx, 0, 1, 0, -cy, 0, 0, 0, fx, 0, 0, -1.0 / tx, 0};
  // STEREO_R and STEREO_T hold the true geometry. R1, R2, P1, P2 and Q follow from it and from the
  // depth intrinsics.
  text += matrix_section("STEREO_R", 3, 3, model.R);
  text += matrix_section("STEREO_T", 3, 1, model.T);
  text += matrix_section("R1", 3, 3, r1);
  text += matrix_section("R2", 3, 3, r2);
  text += matrix_section("P1", 3, 4, p1);
  text += matrix_section("P2", 3, 4, p2);
  text += matrix_section("Q", 4, 4, q);
  return text;
}

// The tar.gz is built in memory: libarchive's write callback appends every output block to
// `bytes`.
std::vector<uint8_t> make_calibration_archive(const SimCameraConfig& config) {
  const std::string ini = make_calibration_ini(config);
  std::vector<uint8_t> bytes;
  // The owning pointer frees the writer through archive_write_free on every path, including the
  // throws below.
  std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
  if (!writer) throw std::bad_alloc();
  // Any status other than ARCHIVE_OK, warnings included, throws with libarchive's own error text.
  const auto check = [&](int status) {
    if (status != ARCHIVE_OK)
      throw std::runtime_error(std::string("calibration archive: ") + archive_error_string(writer.get()));
  };
  check(archive_write_add_filter_gzip(writer.get()));
  // No compression time in the gzip header: the same calibration always gives the same bytes.
  check(archive_write_set_filter_option(writer.get(), "gzip", "timestamp", nullptr));
  check(archive_write_set_format_pax_restricted(writer.get()));
  // The final block is not padded out to a full tar block size, so the output ends where the data
  // ends.
  check(archive_write_set_bytes_in_last_block(writer.get(), 1));
  // `bytes` is passed as the client data that the lambda receives as `sink`. Returning the full
  // length reports each block as wholly taken. The open and close callbacks are not needed.
  check(archive_write_open2(
      writer.get(), &bytes, nullptr,
      [](archive*, void* sink, const void* data, size_t length) -> la_ssize_t {
        auto* out = static_cast<std::vector<uint8_t>*>(sink);
        const auto* first = static_cast<const uint8_t*>(data);
        out->insert(out->end(), first, first + length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr, nullptr));
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), "stereo_calib.ini");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(ini.size()));
  // A fixed modification time, like the dropped gzip timestamp, keeps the archive bytes dependent
  // only on the INI text.
  archive_entry_set_mtime(entry.get(), 1700000000, 0);
  check(archive_write_header(writer.get(), entry.get()));
  // archive_write_data returns the count written. Anything short of the whole INI counts as a
  // failure.
  if (archive_write_data(writer.get(), ini.data(), ini.size()) != static_cast<la_ssize_t>(ini.size())) {
    throw std::runtime_error(std::string("calibration archive: ") + archive_error_string(writer.get()));
  }
  // Closing writes the tar trailer and the gzip footer into `bytes`, so it has to happen before
  // the vector is returned.
  check(archive_write_close(writer.get()));
  return bytes;
}

}  // namespace orx::sim
