// The platform layer on the simulated camera: camera descriptions, source readers with time-out
// reads, device interfaces and bulk pipes, and the vendor-control channel's calibration archive.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend.h"
#include "camera_enumeration.h"
#include "platform/media_foundation.h"
#include "platform/sim/sim_calibration.h"
#include "platform/sim/sim_registry.h"
#include "platform/usb_device.h"
#include "platform/vendor_controls.h"
#include "support/fixtures/simulated_cameras.h"

namespace {

using namespace orx::platform;

// Each malformed description must leave no camera attached and produce exactly one error. That
// error must contain both the key the case names and the description's file name, built from the
// serial plus ".toml".
TEST(SimDescription, BadDescriptionsAttachNothingAndSayWhy) {
  // Pairs a description text with a substring its error message must contain. The substring is
  // usually the offending key, or "not valid TOML" when the text does not parse at all.
  const struct {
    const char* toml;
    const char* reason;
  } cases[] = {
      {"vendor_controls = 3", "vendor_controls"},
      {"name = [1, 2", "not valid TOML"},
      {"[[interface]]\nnumber = 1\n", "interface.role"},
      {"[[interface]]\nrole = \"sideways\"\n", "role"},
      {"[[interface]]\nrole = \"depth\"\nnumber = 300\n", "number"},
      {"[[interface]]\nrole = \"depth\"\n[[interface.media_type]]\nsubtype = \"H264\"\n", "subtype"},
      {"[exposure]\nae_enabled = 2\n", "ae_enabled"},
  };
  // A fresh fixture per case keeps the cameras and errors of one case from leaking into the next.
  // Each case therefore sees exactly its own error.
  for (const auto& c : cases) {
    orx::test::SimCameras sim;
    sim.plug("ORX0000000000000001", c.toml);
    EXPECT_TRUE(orx::sim::attached_cameras().empty()) << c.toml;
    const std::vector<std::string> errors = orx::sim::sim_config_errors();
    ASSERT_EQ(errors.size(), 1u) << c.toml;
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("ORX0000000000000001.toml"), std::string::npos) << errors[0];
  }
}

// A camera plugged without description text gets default links. The first link is compared as a
// whole; for the others only the serial and interface number are read back through the same
// parsers the library uses.
TEST(SimDescription, DefaultLinksLookLikeWindowsCameraLinks) {
  orx::test::SimCameras sim;
  sim.plug("ORX0123456789ABCDEF");
  const std::vector<CaptureSourceInfo> sources = enumerate_capture_sources();
  // One camera yields three capture sources, one per streaming interface.
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(
      sources[0].symbolic_link,
      "\\\\?\\usb#vid_a5e7&pid_4301&mi_00#7&ORX0123456789ABCDEF&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global");
  EXPECT_EQ(sources[0].friendly_name, "Dravolune Q218");
  for (const CaptureSourceInfo& source : sources) {
    // All three links of one camera give the same serial, so callers can group the sources by
    // camera.
    EXPECT_EQ(orx::extract_device_serial(source.symbolic_link), "ORX0123456789ABCDEF");
  }
  // The second and third sources are interfaces 2 and 4, so the interface numbers are not
  // consecutive.
  EXPECT_EQ(orx::parse_interface_number(sources[1].symbolic_link), 2);
  EXPECT_EQ(orx::parse_interface_number(sources[2].symbolic_link), 4);
}

// The reader offers exactly one native type. It refuses reads until a type is set, times out when
// no frame arrives and fails once the camera is gone.
TEST(SimSourceReader, OffersItsTypesAndTimesOutWithoutFrames) {
  orx::test::SimCameras sim;
  // The streams fall silent after their first frame, so the time-out below never races a paced frame.
  sim.plug("ORX0000000000000001", "[faults.all]\nstall_after = 1\n");
  const std::vector<CaptureSourceInfo> sources = enumerate_capture_sources();
  ASSERT_FALSE(sources.empty());
  std::unique_ptr<SourceReader> reader = open_source_reader(sources[0].symbolic_link);
  ASSERT_NE(reader, nullptr);
  // Only index 0 holds a type, so a caller that walks the indices stops after one.
  const std::optional<NativeMediaType> type = reader->native_media_type(0);
  ASSERT_TRUE(type.has_value());
  EXPECT_FALSE(reader->native_media_type(1).has_value());

  // Reading before a type is set fails; so does setting a type the source does not offer.
  EXPECT_EQ(reader->read_sample(10).outcome, ReadOutcome::Failed);
  // The copy differs only in its frame rate (60/1). This shows the reader compares the rate, not
  // just the format, before accepting a type.
  NativeMediaType other = *type;
  other.frame_rate = NativeMediaType::pack(60, 1);
  EXPECT_FALSE(reader->set_current_media_type(other));
  ASSERT_TRUE(reader->set_current_media_type(*type));

  // The generous 1000 ms limit lets the single frame before the stall arrive even on a slow
  // machine.
  EXPECT_NE(reader->read_sample(1000).outcome, ReadOutcome::Failed);  // the one frame before the stall
  const auto start = std::chrono::steady_clock::now();
  // Only a lower bound is checked, so a loaded machine may return later but never before the 30
  // ms.
  EXPECT_EQ(reader->read_sample(30).outcome, ReadOutcome::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  // After unplugging, the reader already open fails at once instead of timing out, and the link no
  // longer opens.
  sim.unplug("ORX0000000000000001");
  EXPECT_EQ(reader->read_sample(1000).outcome, ReadOutcome::Failed);
  EXPECT_EQ(open_source_reader(sources[0].symbolic_link), nullptr);
}

// The second camera is described without a file service, so only the first has the vendor
// interface.
TEST(SimUsb, FileServiceInterfaceIsFoundByClassAndOpened) {
  orx::test::SimCameras sim;
  sim.plug("ORX0000000000000001");
  sim.plug("ORX0000000000000002", "file_service = false\n");

  // The USB-device class lists both cameras, while the file-service class lists only the first. A
  // class GUID that nothing registers, such as the MJPG format GUID, enumerates nothing.
  const std::vector<std::string> usb_devices = enumerate_device_interfaces(kDeviceInterfaceUsbDevice);
  ASSERT_EQ(usb_devices.size(), 2u);
  const std::vector<std::string> file_services = enumerate_device_interfaces(kDeviceInterfaceFileService);
  ASSERT_EQ(file_services.size(), 1u);
  EXPECT_EQ(orx::extract_device_serial(file_services[0]), "ORX0000000000000001");
  EXPECT_TRUE(enumerate_device_interfaces(kVideoFormatMjpg).empty());

  // The composite device opens but is not driven by the vendor-interface driver.
  EXPECT_EQ(open_usb_interface(usb_devices[0]).stage, UsbOpenStage::InitializeFailed);
  // A path that matches no device fails at the first stage, before any driver is asked.
  EXPECT_EQ(open_usb_interface("\\\\?\\usb#nothing").stage, UsbOpenStage::CreateFileFailed);

  // On success the result carries the opened device in its usb member.
  UsbOpenResult opened = open_usb_interface(file_services[0]);
  ASSERT_EQ(opened.stage, UsbOpenStage::Opened);
  InterfaceDescriptor descriptor;
  // Only alternate setting 0 exists, so setting 1 is refused.
  ASSERT_TRUE(opened.usb->query_interface_settings(0, descriptor));
  // Class 0xFF is the USB vendor-specific class. The subclass and protocol here are the default
  // description's values.
  EXPECT_EQ(descriptor.interface_class, 0xFF);
  EXPECT_EQ(descriptor.interface_subclass, 0x4F);
  EXPECT_EQ(descriptor.interface_protocol, 0x52);
  EXPECT_EQ(descriptor.endpoint_count, 2);
  EXPECT_FALSE(opened.usb->query_interface_settings(1, descriptor));
  PipeInfo in_pipe;
  PipeInfo out_pipe;
  // Pipe index 0 is the IN endpoint and index 1 the OUT endpoint. Index 2 is past the endpoint
  // count of 2 and fails.
  ASSERT_TRUE(opened.usb->query_pipe(0, 0, in_pipe));
  ASSERT_TRUE(opened.usb->query_pipe(0, 1, out_pipe));
  PipeInfo none;
  EXPECT_FALSE(opened.usb->query_pipe(0, 2, none));
  EXPECT_EQ(in_pipe.type, PipeType::Bulk);
  // In a USB endpoint address the high bit marks the IN direction.
  EXPECT_EQ(in_pipe.pipe_id & 0x80, 0x80);
  EXPECT_EQ(out_pipe.pipe_id & 0x80, 0);

  // Without a device end the device never answers: the read honours its time-out.
  ASSERT_TRUE(opened.usb->set_pipe_timeout(in_pipe.pipe_id, 40).ok);
  const uint8_t request[4] = {1, 2, 3, 4};
  size_t transferred = 0;
  // With nobody answering, a write is still accepted in full.
  ASSERT_TRUE(opened.usb->write_pipe(out_pipe.pipe_id, request, sizeof request, transferred).ok);
  EXPECT_EQ(transferred, sizeof request);
  uint8_t reply[16];
  const auto start = std::chrono::steady_clock::now();
  // The read blocks until the 40 ms set above run out.
  const UsbResult read = opened.usb->read_pipe(in_pipe.pipe_id, reply, sizeof reply, transferred);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.error_code, kErrorSemTimeout);
  EXPECT_EQ(read.error_message, "The semaphore timeout period has expired.");

  // Wrong directions and unknown pipes are refused; an unplugged camera fails its transfers.
  EXPECT_EQ(opened.usb->write_pipe(in_pipe.pipe_id, request, 4, transferred).error_code, kErrorInvalidParameter);
  EXPECT_EQ(opened.usb->read_pipe(out_pipe.pipe_id, reply, 4, transferred).error_code, kErrorInvalidParameter);
  // 0x85 names no pipe of this interface, so even setting a time-out on it is refused.
  EXPECT_EQ(opened.usb->set_pipe_timeout(0x85, 10).error_code, kErrorInvalidParameter);
  // The open handle survives unplugging, but every transfer through it then reports that the
  // device is not connected.
  sim.unplug("ORX0000000000000001");
  EXPECT_EQ(opened.usb->write_pipe(out_pipe.pipe_id, request, 4, transferred).error_code, kErrorDeviceNotConnected);
  EXPECT_EQ(opened.usb->read_pipe(in_pipe.pipe_id, reply, 4, transferred).error_code, kErrorDeviceNotConnected);
}

// Described endpoints appear in the listed order as pipe indices 0, 1 and 2. The subclass override
// replaces the default.
TEST(SimUsb, DescribedEndpointsAndDescriptorAreReported) {
  orx::test::SimCameras sim;
  sim.plug("ORX0000000000000001",
           "[file_service]\ninterface_subclass = 0x40\nendpoints = [\"interrupt_in\", \"bulk_in\", \"bulk_out\"]\n");
  const std::vector<std::string> paths = enumerate_device_interfaces(kDeviceInterfaceFileService);
  ASSERT_EQ(paths.size(), 1u);
  UsbOpenResult opened = open_usb_interface(paths[0]);
  ASSERT_EQ(opened.stage, UsbOpenStage::Opened);
  InterfaceDescriptor descriptor;
  ASSERT_TRUE(opened.usb->query_interface_settings(0, descriptor));
  EXPECT_EQ(descriptor.interface_subclass, 0x40);
  EXPECT_EQ(descriptor.endpoint_count, 3);
  const PipeType expected[] = {PipeType::Interrupt, PipeType::Bulk, PipeType::Bulk};
  // Pipe index i must have the type of the i-th listed endpoint.
  for (uint8_t i = 0; i < 3; ++i) {
    PipeInfo pipe;
    ASSERT_TRUE(opened.usb->query_pipe(0, i, pipe));
    EXPECT_EQ(pipe.type, expected[i]);
  }
}

// Unpacks a gzip-compressed tar held in memory with libarchive and returns (path, contents) pairs
// in archive order. EXPECT rather than ASSERT is used because gtest's ASSERT macros only work in
// functions that return void.
std::vector<std::pair<std::string, std::string>> tar_gz_members(const std::vector<uint8_t>& bytes) {
  std::vector<std::pair<std::string, std::string>> members;
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  EXPECT_EQ(archive_read_open_memory(reader, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  // The loop ends at the first header that cannot be read; the archive's end also stops it.
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    // The buffer is sized from the entry's header size, and archive_read_data fills it.
    std::string data(static_cast<size_t>(archive_entry_size(entry)), '\0');
    archive_read_data(reader, data.data(), data.size());
    members.emplace_back(archive_entry_pathname(entry), data);
  }
  archive_read_free(reader);
  return members;
}

// Custom intrinsics must reappear verbatim as the P1 matrix of the archived ini.
TEST(SimVendorControls, CalibrationArchiveMatchesTheIntrinsics) {
  orx::test::SimCameras sim;
  sim.plug("ORX0000000000000001", "[intrinsics]\nfx = 401.5\nfy = 402.25\ncx = 318.0\ncy = 190.5\n");
  VendorChannelOpen opened = open_vendor_control_channel("ORX0000000000000001");
  ASSERT_TRUE(opened.device_present);
  ASSERT_NE(opened.channel, nullptr);
  std::vector<uint8_t> archive_bytes;
  ASSERT_TRUE(opened.channel->read_calibration_archive(archive_bytes).ok());
  ASSERT_GE(archive_bytes.size(), 8u);
  // Bytes 0 and 1 are the gzip magic number. Bytes 4 to 7 hold the gzip modification time; with it
  // zero, the same configuration always produces identical bytes, which the download test relies
  // on when comparing whole files.
  EXPECT_EQ(archive_bytes[0], 0x1F);  // gzip
  EXPECT_EQ(archive_bytes[1], 0x8B);
  EXPECT_EQ(archive_bytes[4] | archive_bytes[5] | archive_bytes[6] | archive_bytes[7], 0);  // no time stamp
  const auto members = tar_gz_members(archive_bytes);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].first, "stereo_calib.ini");
  const std::string& ini = members[0].second;
  // P1 is fx 0 cx 0 / 0 fy cy 0 / 0 0 1 0; for example, row 0 is 401.5, 0, 318, 0. Whole numbers
  // print without a decimal part, so 318.0 appears as "318".
  EXPECT_NE(
      ini.find("[P1]\nrows = 3\ncols = 4\nrow0 = 401.5, 0, 318, 0\nrow1 = 0, 402.25, 190.5, 0\nrow2 = 0, 0, 1, 0\n"),
      std::string::npos)
      << ini;
  // The rectified size is 640x384, while the source view is 640x480.
  EXPECT_NE(ini.find("[GDC]\nrectified_width = 640\nrectified_height = 384\n"), std::string::npos);
  EXPECT_NE(ini.find("source_single_view_size = 640x480"), std::string::npos);
}

// Three cameras cover a full camera, one without vendor controls and one without a calibration
// archive. Each gets its own status from the download.
TEST(SimVendorControls, DownloadWritesTheArchiveOrAnswersAsTheCameraCan) {
  orx::test::SimCameras sim;
  sim.plug("ORX0000000000000001");
  sim.plug("ORX0000000000000002", "vendor_controls = false\n");
  sim.plug("ORX0000000000000003", "calibration_archive = false\n");
  std::vector<orx::DeviceRecord> devices;
  // The assertions below take devices[0..2] to be the cameras in the order they were plugged.
  ASSERT_EQ(orx::enumerate_backend_devices(devices), ORX_STATUS_OK);
  ASSERT_EQ(devices.size(), 3u);

  const std::string path = (sim.path() / "download.tar.gz").string();
  uint64_t progress_done = 0;
  // The lambda captures nothing, so it converts to a plain function pointer. It keeps only the
  // latest done count, which after the download must equal the file size.
  const auto progress = [](uint64_t done, uint64_t, void* user) { *static_cast<uint64_t*>(user) = done; };
  ASSERT_EQ(orx::backend_download_file(devices[0], ORX_FILE_KIND_CALIBRATION, path.c_str(), progress, &progress_done),
            ORX_STATUS_OK);
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file must match, byte for byte, the archive rebuilt from the attached camera's
  // configuration.
  EXPECT_EQ(written,
            orx::sim::make_calibration_archive(orx::sim::find_attached_camera("ORX0000000000000001")->config()));
  EXPECT_EQ(progress_done, written.size());

  // A camera without vendor controls is refused as unsupported, and the last error text is pinned
  // exactly.
  EXPECT_EQ(orx::backend_download_file(devices[1], ORX_FILE_KIND_CALIBRATION, path.c_str(), nullptr, nullptr),
            ORX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(orx_get_last_error(), "file download is not implemented by the Windows backend yet");
  // A camera that has controls but no archive reports not found.
  EXPECT_EQ(orx::backend_download_file(devices[2], ORX_FILE_KIND_CALIBRATION, path.c_str(), nullptr, nullptr),
            ORX_STATUS_NOT_FOUND);
  // The firmware kind is refused as an invalid argument even on a camera that can serve its
  // calibration.
  EXPECT_EQ(orx::backend_download_file(devices[0], ORX_FILE_KIND_FIRMWARE, path.c_str(), nullptr, nullptr),
            ORX_STATUS_INVALID_ARGUMENT);
  // The parent folder does not exist, so the file cannot be created and the download reports an
  // I/O error.
  const std::string unwritable = (sim.path() / "missing-dir" / "x.tar.gz").string();
  EXPECT_EQ(orx::backend_download_file(devices[0], ORX_FILE_KIND_CALIBRATION, unwritable.c_str(), nullptr, nullptr),
            ORX_STATUS_IO_ERROR);
}

// The download goes through a temporary and a rename: a link at the target is replaced, never
// written through, and nothing of the temporary stays behind.
TEST(SimVendorControls, DownloadReplacesALinkInsteadOfWritingThroughIt) {
  orx::test::SimCameras sim;
  sim.plug("ORX0000000000000001");
  std::vector<orx::DeviceRecord> devices;
  ASSERT_EQ(orx::enumerate_backend_devices(devices), ORX_STATUS_OK);
  ASSERT_EQ(devices.size(), 1u);
  const std::filesystem::path folder = sim.path() / "out";
  std::filesystem::create_directory(folder);
  const std::filesystem::path victim = folder / "victim.txt";
  // The link's target gets known content so the test can prove afterwards that it was left
  // untouched.
  std::ofstream(victim) << "keep me";
  const std::filesystem::path target = folder / "calibration.tar.gz";
  std::filesystem::create_symlink(victim, target);

  ASSERT_EQ(orx::backend_download_file(devices[0], ORX_FILE_KIND_CALIBRATION, target.c_str(), nullptr, nullptr),
            ORX_STATUS_OK)
      << orx_get_last_error();
  std::ifstream kept(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "keep me");
  // symlink_status does not follow links, so a regular file here means the link itself was
  // replaced.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
  EXPECT_EQ(std::filesystem::file_size(target),
            orx::sim::make_calibration_archive(orx::sim::find_attached_camera("ORX0000000000000001")->config()).size());
  size_t entries = 0;
  // Counting every entry catches a leftover temporary file under any name.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 2u);  // the victim and the download, no temporary
}

// Control changes persist across lookups. Plugging the same serial with a different description
// gives a fresh camera.
TEST(SimRegistry, CameraKeepsItsControlStateWhileItsFileIsUnchanged) {
  orx::test::SimCameras sim;
  sim.plug("ORX0000000000000001");
  // This handle is kept across the replug to compare it with the new camera.
  auto camera = orx::sim::find_attached_camera("ORX0000000000000001");
  ASSERT_NE(camera, nullptr);
  orx_exposure_config exposure = camera->exposure();
  exposure.shutter_us = 999;
  camera->set_exposure(exposure);
  // A new lookup sees the value set through the earlier handle, so both reach the same live camera
  // state.
  EXPECT_EQ(orx::sim::find_attached_camera("ORX0000000000000001")->exposure().shutter_us, 999u);
  // Replugging with another description is a new camera with power-on values.
  sim.plug("ORX0000000000000001", "[exposure]\nshutter_us = 1234\n");
  EXPECT_EQ(orx::sim::find_attached_camera("ORX0000000000000001")->exposure().shutter_us, 1234u);
  // The old handle is either detached or no longer the camera now attached under that serial.
  EXPECT_FALSE(camera->attached() && camera == orx::sim::find_attached_camera("ORX0000000000000001"));
}

}  // namespace
