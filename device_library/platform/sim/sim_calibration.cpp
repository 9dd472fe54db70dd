// The simulated camera's stereo calibration: a plausible fisheye stereo pair whose rectified left
// projection is exactly the depth intrinsics, packed as calibration.tar.gz with libarchive.
#include "platform/sim/sim_calibration.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace orx::sim {
namespace {

// Baseline between the eyes, millimetres.
constexpr double kBaselineMm = 50.0;

std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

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

}  // namespace

SimStereoModel sim_stereo_model(const SimCameraConfig& config) {
  const orx_intrinsics& depth = config.depth_intrinsics;
  SimStereoModel model;
  // The raw eyes are the infrared streams the camera serves (640x480).
  model.width = 640;
  model.height = 480;
  const double distortion[2][4] = {{0.0125, -0.0031, 0.00042, -0.00005}, {0.0119, -0.0029, 0.00039, -0.00004}};
  SimEyeModel* eyes[2] = {&model.left, &model.right};
  for (int eye = 0; eye < 2; ++eye) {
    SimEyeModel& m = *eyes[eye];
    m.fx = double(depth.fx) + eye * 0.75;
    m.fy = double(depth.fy) + eye * 0.5;
    m.cx = model.width / 2.0 - 0.5 + eye * 0.25;
    m.cy = model.height / 2.0 - 0.5 + eye * 0.25;
    for (int i = 0; i < 4; ++i) m.k[i] = distortion[eye][i];
  }
  model.T[0] = -kBaselineMm;
  return model;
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

  std::string text = "; stereo calibration of the simulated camera " + config.serial + "\n";
  text += "[META]\nsource_single_view_size = " + std::to_string(source_width) + "x" + std::to_string(source_height) +
          "\nimage_size = " + std::to_string(source_width * 2) + "x" + std::to_string(source_height) + "\n\n";
  text += "[GDC]\nrectified_width = " + std::to_string(depth.width) +
          "\nrectified_height = " + std::to_string(depth.height) + "\n\n";
  const char* names[2] = {"LEFT_CAM", "RIGHT_CAM"};
  const SimEyeModel* eyes[2] = {&model.left, &model.right};
  for (int eye = 0; eye < 2; ++eye) {
    const SimEyeModel& m = *eyes[eye];
    text += std::string("[") + names[eye] + "]\nfx = " + number(m.fx) + "\ncx = " + number(m.cx) +
            "\nfy = " + number(m.fy) + "\ncy = " + number(m.cy) + "\nk1 = " + number(m.k[0]) +
            "\nk2 = " + number(m.k[1]) + "\nk3 = " + number(m.k[2]) + "\nk4 = " + number(m.k[3]) + "\n\n";
  }
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double* translation = model.T;
  const double p1[12] = {fx, 0, cx, 0, 0, fy, cy, 0, 0, 0, 1, 0};
  const double p2[12] = {fx, 0, cx, -fx * kBaselineMm, 0, fy, cy, 0, 0, 0, 1, 0};
  const double q[16] = {1, 0, 0, -cx, 0, 1, 0, -cy, 0, 0, 0, fx, 0, 0, 1.0 / kBaselineMm, 0};
  text += matrix_section("STEREO_R", 3, 3, model.R);
  text += matrix_section("STEREO_T", 3, 1, translation);
  text += matrix_section("R1", 3, 3, identity);
  text += matrix_section("R2", 3, 3, identity);
  text += matrix_section("P1", 3, 4, p1);
  text += matrix_section("P2", 3, 4, p2);
  text += matrix_section("Q", 4, 4, q);
  return text;
}

std::vector<uint8_t> make_calibration_archive(const SimCameraConfig& config) {
  const std::string ini = make_calibration_ini(config);
  std::vector<uint8_t> bytes;
  std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
  if (!writer) throw std::bad_alloc();
  const auto check = [&](int status) {
    if (status != ARCHIVE_OK)
      throw std::runtime_error(std::string("calibration archive: ") + archive_error_string(writer.get()));
  };
  check(archive_write_add_filter_gzip(writer.get()));
  // No compression time in the gzip header: the same calibration always gives the same bytes.
  check(archive_write_set_filter_option(writer.get(), "gzip", "timestamp", nullptr));
  check(archive_write_set_format_pax_restricted(writer.get()));
  check(archive_write_set_bytes_in_last_block(writer.get(), 1));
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
  archive_entry_set_mtime(entry.get(), 1700000000, 0);
  check(archive_write_header(writer.get(), entry.get()));
  if (archive_write_data(writer.get(), ini.data(), ini.size()) != static_cast<la_ssize_t>(ini.size())) {
    throw std::runtime_error(std::string("calibration archive: ") + archive_error_string(writer.get()));
  }
  check(archive_write_close(writer.get()));
  return bytes;
}

}  // namespace orx::sim
