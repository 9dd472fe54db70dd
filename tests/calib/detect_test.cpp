// Chessboard detection on rendered fisheye views and on OpenCV's sample stereo photographs, the
// lattice metrics, the refinement window and the refusal of unreasonable patterns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include <fmt/format.h>

#include "calib/opencv_detect.h"
#include "calib/package.h"
#include "calib/synthetic_rig.h"

namespace orx::calib {
namespace {

using testing::Rig;

GrayImage flat_image(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  // The size is multiplied in size_t so that w * h cannot wrap in 32 bits. value() relies on the
  // byte count matching exactly.
  return make_gray_image(std::vector<std::uint8_t>(std::size_t{w} * h, v), w, h).value();
}

// Points are in row-major order with columns varying fastest, one step apart. Only the spacing
// matters to the refinement-window cases.
std::vector<Point2> grid(std::size_t cols, std::size_t rows, double step, double x0 = 100, double y0 = 100) {
  std::vector<Point2> out;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) out.emplace_back(x0 + c * step, y0 + r * step);
  return out;
}

// Each of three spread poses is rendered for both eyes, and every detected corner must lie within
// half a pixel of its projected truth on both axes.
TEST(Detection, FindsRenderedBoardsWhereTheyAre) {
  const Rig rig = Rig::standard();
  const auto poses = rig.spread_poses(3);
  for (std::size_t i = 0; i < poses.size(); ++i)
    for (bool right : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "pose " << i << (right ? " right" : " left"));
      auto det = detect_chessboard_opencv(rig.render(poses[i], right), rig.cols, rig.rows);
      ASSERT_TRUE(det.ok()) << det.error().text();
      std::vector<Point2> truth;
      ASSERT_TRUE(rig.corners(poses[i], right, truth, 0));
      ASSERT_EQ(det->corners.size(), truth.size());
      for (std::size_t k = 0; k < truth.size(); ++k) {
        EXPECT_NEAR(det->corners[k].first, truth[k].first, 0.5) << k;
        EXPECT_NEAR(det->corners[k].second, truth[k].second, 0.5) << k;
      }
      EXPECT_EQ(det->pattern_cols, 9u);
      EXPECT_EQ(det->pattern_rows, 6u);
      // Coverage is exactly 1 and 54 = 9 × 6, so every corner of a clean render is sampled.
      EXPECT_EQ(det->coverage, 1.0);
      EXPECT_EQ(det->metrics.sampled_corners, 54u);
      EXPECT_GT(det->metrics.mean_contrast, 0.9);
      // On these renders sharpness is expected to equal mean contrast exactly.
      EXPECT_EQ(det->metrics.sharpness, det->metrics.mean_contrast);
    }
}

// Each pattern is tried twice: on random noise, where it goes through the search and fails, and on
// the same header with no pixels, where only what the detector refuses beforehand keeps the "not
// detected" text.
TEST(Detection, RefusalsAndFailuresCarryThePatternAndReason) {
  const std::string neither =
      "Neither OpenCV pass (findChessboardCorners / findChessboardCornersSB) found a complete chessboard";
  struct Case {
    const char* name;
    std::size_t cols, rows;
    std::string text;
  };
  const Case cases[] = {
      {"no_board", 9, 6, "Chessboard not detected: 9 × 6 inner corners, " + neither},
      {"huge_columns", 100000, 6, "Chessboard not detected: 100000 × 6 inner corners, " + neither},
      {"max_size", SIZE_MAX, SIZE_MAX,
       fmt::format("Chessboard not detected: {} × {} inner corners, {}", SIZE_MAX, SIZE_MAX, neither)},
      {"wider_than_image", 300, 3, "Chessboard not detected: 300 × 3 inner corners, " + neither},
  };
  GrayImage noise = flat_image(320, 240, 0);
  // A fixed seed makes the noise the same on every run. Each draw keeps its low byte.
  std::mt19937 rng(5);
  for (auto& p : noise.pixels) p = static_cast<std::uint8_t>(rng() & 0xff);
  // The same header without its pixels: a pattern that reaches OpenCV is stopped by the pixel check,
  // so only a pattern refused before any search answers "not detected" here.
  GrayImage header_only = noise;
  header_only.pixels.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto det = detect_chessboard_opencv(noise, c.cols, c.rows);
    ASSERT_FALSE(det.ok());
    EXPECT_EQ(det.error().text(), c.text);
    auto refused = detect_chessboard_opencv(header_only, c.cols, c.rows);
    ASSERT_FALSE(refused.ok());
    // 9 × 6 is plausible, so it passes the pattern checks and stops at the pixel-count check,
    // whose text differs.
    if (std::string(c.name) == "no_board") {
      EXPECT_NE(refused.error().text(), c.text) << "a plausible pattern is searched";
    } else {
      EXPECT_EQ(refused.error().text(), c.text) << "refused, not searched";
    }
  }
  // OpenCV refuses patterns below 3 x 3 itself; its message and its code's name travel in the reason.
  auto tiny = detect_chessboard_opencv(noise, 2, 2);
  ASSERT_FALSE(tiny.ok());
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix.
  EXPECT_EQ(tiny.error().text().rfind("Chessboard not detected: 2 × 2 inner corners, OpenCV call failed: ", 0), 0u)
      << tiny.error().text();
  EXPECT_NE(tiny.error().text().find("(code: StsOutOfRange, -211)"), std::string::npos) << tiny.error().text();
}

// The cases fit round(0.15 × median spacing) clamped to [5, 21]. 40 → 6, 50 → 7.5 → 8, 30 → 4.5 →
// 5, 10 → 1.5 → 5, 140 → 21, and 400 → 60 → 21. One corner, or corners that all coincide, have no
// spacing and get the floor of 5.
TEST(RefinementWindow, AFractionOfTheMedianSpacingClamped) {
  struct Case {
    const char* name;
    std::vector<Point2> corners;
    int w;
  };
  const Case cases[] = {
      {"spacing_40", grid(9, 6, 40), 6},    {"spacing_50", grid(9, 6, 50), 8},     // 7.5 rounds away from zero
      {"spacing_30", grid(9, 6, 30), 5},                                           // 4.5 rounds up to the floor
      {"spacing_10", grid(9, 6, 10), 5},                                           // raised to the floor
      {"spacing_140", grid(9, 6, 140), 21}, {"spacing_400", grid(9, 6, 400), 21},  // capped
      {"one_corner", {{5, 5}}, 5},          {"all_same", std::vector<Point2>(6, {5, 5}), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(refinement_half_window(c.corners), c.w) << c.name;
}

TEST(LatticeMetrics, ContrastSamplingAndEdges) {
  // A crisp 2x2-square board around corner (20, 20): squares of 8 px.
  GrayImage board = flat_image(40, 40, 200);
  // Pixels with x and y on the same side of 20 are dark (20), the others light (200), so the only
  // inner corner sits at (20, 20).
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 40; ++x)
      if ((x < 20) == (y < 20)) board.pixels[y * 40 + x] = 20;
  auto one = chessboard_lattice_metrics(board, 2, 2, {{16, 16}, {24, 16}, {16, 24}, {24, 24}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->sampled_corners, 4u);

  auto grey = chessboard_lattice_metrics(flat_image(40, 40, 128), 2, 2, {{16, 16}, {24, 16}, {16, 24}, {24, 24}});
  ASSERT_TRUE(grey.ok());
  EXPECT_EQ(grey->sampled_corners, 4u);
  // A flat image still counts all four corners as sampled: whether a corner is sampled depends on
  // where its sample points fall, not on what the image holds.
  EXPECT_EQ(grey->mean_contrast, 0.0);
  EXPECT_EQ(grey->min_contrast, 0.0);

  // Step 6: at scale 0.5 the sample points of a corner at (2.5, 2.5) fall at -0.5 (outside), at 0.35 at 0.4.
  auto edge =
      chessboard_lattice_metrics(flat_image(40, 40, 128), 2, 2, {{2.5, 2.5}, {8.5, 2.5}, {2.5, 8.5}, {8.5, 8.5}});
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->sampled_corners, 4u);
  // Within 2.1 px of the top or left edge both scales fall outside: only (7, 7) is sampled.
  auto out = chessboard_lattice_metrics(flat_image(40, 40, 128), 2, 2, {{1, 1}, {7, 1}, {1, 7}, {7, 7}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->sampled_corners, 1u);
  // In a 4 × 4 image every sample point of these corners lands outside, and the mean contrast of
  // zero samples is reported as 0.
  auto none = chessboard_lattice_metrics(flat_image(4, 4, 128), 2, 2, {{0, 0}, {3, 0}, {0, 3}, {3, 3}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->sampled_corners, 0u);
  EXPECT_EQ(none->mean_contrast, 0.0);

  // grid(9, 5, 3) gives 45 points where 9 × 6 needs 54. The count is checked before any sampling,
  // and the given count appears in the text.
  auto wrong = chessboard_lattice_metrics(board, 9, 6, grid(9, 5, 3));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(),
            "Chessboard not detected: 9 × 6 inner corners, 45 corners given by board topology, which does not "
            "match 9 × 6");
}

// x and y are sorted separately and element n / 2 of each is taken, so the result need not be one
// of the inputs. With three vectors the xs 5, 1, 3 give 3 and the ys 0, 9, 4 give 4. An empty list
// gives (0, 0).
TEST(LatticeMetrics, MedianVectorSortsEachComponent) {
  EXPECT_EQ(median_lattice_vector({}), (Point2{0, 0}));
  EXPECT_EQ(median_lattice_vector({{3, -1}}), (Point2{3, -1}));
  EXPECT_EQ(median_lattice_vector({{5, 0}, {1, 9}, {3, 4}}), (Point2{3, 4}));
  EXPECT_EQ(median_lattice_vector({{5, 0}, {1, 9}, {3, 4}, {4, 2}}), (Point2{4, 4}));  // element n / 2 = 2
}

TEST(BilinearSample, InterpolatesInsideAndRefusesOutside) {
  // Row 0 holds 0 and 100, row 1 holds 200 and 50. At (0.5, 0.5) the result is the mean of all
  // four, 87.5. Both edges 0 and 1 are inside, anything beyond them is refused, and so are NaN and
  // infinity.
  GrayImage img = make_gray_image({0, 100, 200, 50}, 2, 2).value();
  struct Case {
    double x, y;
    std::optional<double> v;
  };
  const Case cases[] = {{0, 0, 0.0},
                        {1, 0, 100.0},
                        {0.5, 0, 50.0},
                        {0.5, 0.5, 87.5},
                        {1, 1, 50.0},
                        {1.0001, 0, std::nullopt},
                        {-0.0001, 0, std::nullopt},
                        {0, 1.5, std::nullopt},
                        {std::nan(""), 0, std::nullopt},
                        {0, INFINITY, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(sample_gray_bilinear(img, c.x, c.y), c.v) << c.x << "," << c.y;
}

// OpenCV's own sample stereo photographs (Debian's opencv-doc): pictures no one here made.
const char* kSampleDir = "/usr/share/doc/opencv-doc/examples/data";

// Reads the whole file into memory; a file that cannot be opened gives nullopt.
std::optional<std::vector<std::uint8_t>> read_sample(const std::string& name) {
  std::ifstream in(std::string(kSampleDir) + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The Mat wraps the image's own pixel buffer without copying, so it is valid only while the image
// lives and its pixels are not reallocated.
cv::Mat as_mat(GrayImage& image) {
  return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC1, image.pixels.data());
}

// Each detected corner against a tight refinement of the same coarse corners in OpenCV's usual 11 x 11
// window: a window that reaches the neighbouring squares walks corners onto their edges (by up to 13 px
// on these photographs), which no mean over the board shows.
TEST(SampleImages, DetectsEveryBoardAndKeepsEachCornerOnItsSaddle) {
  struct stat st {};
  // A missing sample directory fails the test rather than skipping it.
  ASSERT_EQ(::stat(kSampleDir, &st), 0) << "install opencv-doc (scripts/install-deps.sh)";
  int compared = 0;
  double worst = 0.0;
  for (const char* side : {"left", "right"})
    for (int i = 1; i <= 14; ++i) {
      // The names come out as left01.jpg through right14.jpg; {:02} pads to two digits.
      const std::string name = fmt::format("{}{:02}.jpg", side, i);
      auto bytes = read_sample(name);
      if (!bytes) continue;  // the set has no pair 10
      SCOPED_TRACE(name);
      auto image = decode_gray_image(*bytes);
      ASSERT_TRUE(image.ok()) << image.error().text();
      const cv::Mat mat = as_mat(*image);
      std::vector<cv::Point2f> plain;
      // Wherever plain OpenCV with these flags finds the board, the detector must find it too. It
      // may also succeed where OpenCV does not.
      const bool baseline = cv::findChessboardCorners(mat, cv::Size(9, 6), plain,
                                                      cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
      auto det = detect_chessboard_opencv(*image, 9, 6);
      if (baseline) {
        ASSERT_TRUE(det.ok()) << det.error().text();
      }
      // Every image present is counted whether or not it was detected, so 26 = 2 eyes × 13 pairs.
      ++compared;
      if (!det.ok()) continue;
      EXPECT_EQ(det->corners.size(), 54u);
      EXPECT_GT(det->metrics.sampled_corners, 40u);
      EXPECT_GT(det->metrics.mean_contrast, 0.3);

      std::vector<cv::Point2f> tight;
      // The reference adds quad filtering and refines in a 5-pixel half-window (11 × 11) for up to
      // 200 iterations down to 1e-6. It must find the board for the comparison to be made.
      ASSERT_TRUE(cv::findChessboardCorners(
          mat, cv::Size(9, 6), tight,
          cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FILTER_QUADS));
      cv::cornerSubPix(mat, tight, cv::Size(5, 5), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-6));
      ASSERT_EQ(tight.size(), det->corners.size());
      for (std::size_t k = 0; k < tight.size(); ++k) {
        const double shift = std::hypot(det->corners[k].first - tight[k].x, det->corners[k].second - tight[k].y);
        worst = std::max(worst, shift);
        // Each corner must lie within 0.5 px of the reference. The worst shift over all images is
        // recorded as a test property.
        EXPECT_LE(shift, 0.5) << "corner " << k;
      }
    }
  EXPECT_EQ(compared, 26);
  RecordProperty("worst_corner_shift_px", fmt::format("{:.3f}", worst));
}

// A fisheye stereo calibration made the plain way from the same photographs: OpenCV's default detector
// flags, cornerSubPix in a window of the given half-size, per-eye fits and the stereo fit.
struct PlainStereo {
  std::size_t pairs = 0;
  double stereo_rms = 0, left_fx = 0, left_fy = 0, right_fx = 0, right_fy = 0, baseline_mm = 0;
};

// A pair is used only when both eyes read, decode and show the board. size is taken from the last
// pair used, so all pairs are assumed to share one image size.
PlainStereo plain_opencv_stereo(int half_window) {
  std::vector<std::vector<cv::Point3d>> objects;
  std::vector<std::vector<cv::Point2d>> lefts, rights;
  cv::Size size;
  for (int i = 1; i <= 14; ++i) {
    auto lb = read_sample(fmt::format("left{:02}.jpg", i));
    auto rb = read_sample(fmt::format("right{:02}.jpg", i));
    if (!lb || !rb) continue;
    auto li = decode_gray_image(*lb);
    auto ri = decode_gray_image(*rb);
    if (!li.ok() || !ri.ok()) continue;
    std::vector<cv::Point2f> lc, rc;
    const cv::Mat lm = as_mat(*li), rm = as_mat(*ri);
    if (!cv::findChessboardCorners(lm, cv::Size(9, 6), lc) || !cv::findChessboardCorners(rm, cv::Size(9, 6), rc))
      continue;
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
    cv::cornerSubPix(lm, lc, cv::Size(half_window, half_window), cv::Size(-1, -1), criteria);
    cv::cornerSubPix(rm, rc, cv::Size(half_window, half_window), cv::Size(-1, -1), criteria);
    std::vector<cv::Point3d> grid;
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 9; ++c) grid.emplace_back(c * 25.0, r * 25.0, 0.0);
    objects.push_back(grid);
    lefts.emplace_back(lc.begin(), lc.end());
    rights.emplace_back(rc.begin(), rc.end());
    size = lm.size();
  }
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6);
  const int eye_flags =
      cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_CHECK_COND | cv::fisheye::CALIB_FIX_SKEW;
  cv::Mat k1, d1, k2, d2, r, t;
  std::vector<cv::Vec3d> rvecs, tvecs;
  // Both per-eye fits write into the same rvecs and tvecs; only their intrinsics are kept for the
  // stereo fit.
  cv::fisheye::calibrate(objects, lefts, size, k1, d1, rvecs, tvecs, eye_flags, criteria);
  cv::fisheye::calibrate(objects, rights, size, k2, d2, rvecs, tvecs, eye_flags, criteria);
  PlainStereo out;
  out.pairs = objects.size();
  // CALIB_USE_INTRINSIC_GUESS makes the stereo fit start from the per-eye intrinsics rather than
  // estimate its own.
  out.stereo_rms =
      cv::fisheye::stereoCalibrate(objects, lefts, rights, k1, d1, k2, d2, size, r, t,
                                   cv::fisheye::CALIB_USE_INTRINSIC_GUESS | cv::fisheye::CALIB_FIX_SKEW, criteria);
  out.left_fx = k1.at<double>(0, 0);
  out.left_fy = k1.at<double>(1, 1);
  out.right_fx = k2.at<double>(0, 0);
  out.right_fy = k2.at<double>(1, 1);
  // The norm of the translation is in the object points' unit, millimetres here.
  out.baseline_mm = cv::norm(t);
  return out;
}

TEST(SampleImages, StereoPairsAgreeWithAPlainOpenCvCalibration) {
  StereoSolveInput in{{}, 9, 6, 25.0};
  for (int i = 1; i <= 14; ++i) {
    auto left_bytes = read_sample(fmt::format("left{:02}.jpg", i));
    auto right_bytes = read_sample(fmt::format("right{:02}.jpg", i));
    if (!left_bytes || !right_bytes) continue;
    auto left = decode_gray_image(*left_bytes);
    auto right = decode_gray_image(*right_bytes);
    ASSERT_TRUE(left.ok() && right.ok());
    auto dl = detect_chessboard_opencv(*left, 9, 6);
    auto dr = detect_chessboard_opencv(*right, 9, 6);
    if (!dl.ok() || !dr.ok()) continue;
    in.poses.push_back({fmt::format("pair{:02}", i), dl->corners, dr->corners, left->width, left->height});
  }
  // Pairs 1 to 14 minus the absent 10 give 13, so every pair must be detected in both eyes.
  ASSERT_EQ(in.poses.size(), 13u);
  std::vector<std::string> notes;
  auto fit = solve_stereo_fisheye(in, notes);
  ASSERT_TRUE(fit.ok()) << fit.error().text();
  const StereoSolution s = build_stereo_solution(in.poses.size(), *fit, notes);

  // The peer refines in OpenCV's usual 11 x 11 window (half-size 5).
  const PlainStereo peer = plain_opencv_stereo(5);
  ASSERT_EQ(peer.pairs, in.poses.size());
  EXPECT_NEAR(s.stereo_rms_px, peer.stereo_rms, 0.10 * peer.stereo_rms);
  const std::pair<double, double> agree[] = {{s.left.fx, peer.left_fx},
                                             {s.left.fy, peer.left_fy},
                                             {s.right.fx, peer.right_fx},
                                             {s.right.fy, peer.right_fy},
                                             {s.baseline_mm, peer.baseline_mm}};
  for (const auto& [got, want] : agree) EXPECT_NEAR(got, want, 0.005 * want);
  RecordProperty("stereo_rms_px", fmt::format("{:.4f} (plain OpenCV {:.4f})", s.stereo_rms_px, peer.stereo_rms));
  RecordProperty("left_fx", fmt::format("{:.2f} (plain OpenCV {:.2f})", s.left.fx, peer.left_fx));
  RecordProperty("baseline_mm", fmt::format("{:.3f} (plain OpenCV {:.3f})", s.baseline_mm, peer.baseline_mm));

  PackageInput pin;
  char tmpl[] = "/tmp/orx-calib-samples-XXXXXX";
  // mkdtemp fills in the XXXXXX of the writable array in place and returns its path.
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  pin.capture_dir = dir;
  pin.package_dir = dir / "calib";
  pin.spacing_mm = 25.0;
  // The expected baseline is the solved one, so the baseline gate compares the solution with
  // itself within 5 mm.
  pin.expect_baseline_mm = s.baseline_mm;
  pin.baseline_tolerance_mm = 5.0;
  pin.min_pairs = 8;
  for (const auto& p : in.poses) pin.captures.push_back({p.left_corners, p.right_corners});
  pin.pattern_cols = 9;
  pin.pattern_rows = 6;
  pin.image_width = in.poses[0].width;
  pin.image_height = in.poses[0].height;
  ::unsetenv(kFakeSuccessEnv);
  auto out = write_calibration_package(pin, s);
  ASSERT_TRUE(out.ok()) << out.error().text();
  std::ifstream report_file(pin.package_dir / "quality_report.json");
  ASSERT_TRUE(report_file.good());
  const auto report = nlohmann::json::parse(report_file);
  // The report must list 7 gates, and valid_poses must equal the 13 poses passed in.
  ASSERT_EQ(report["gates"].size(), 7u);
  // The package is written exactly when every gate passed; otherwise the report names the failing level.
  EXPECT_EQ(report["gate_level"] == "pass", out->package_written) << report["gate_level"];
  EXPECT_EQ(report["valid_poses"], in.poses.size());
  EXPECT_FALSE(out->summary.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orx::calib
