// PLY export. The partial file is created exclusively, flushed to disk and then published with a
// rename that refuses to replace anything, so two exports racing for one name cannot clobber each
// other or a file the user already had; any failure removes the partial file.
#include "ply_export.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orx::pointcloud {
namespace {

namespace fs = std::filesystem;
using Kind = PointCloudError::Kind;

bool something_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;  // a dangling link counts too
}

std::string errno_text(int err) { return std::system_category().message(err) + " (os error " + std::to_string(err) + ")"; }

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Moves `from` to `to` only when nothing is at `to`.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

std::string format_ply_header(uint64_t frame_set_id, uint64_t point_count) {
    std::string h;
    h += "ply\n";
    h += "format binary_little_endian 1.0\n";
    h += "comment dravolune_q218 frame_set_id " + format_u64_decimal(frame_set_id) + "\n";
    h += "comment units metres; camera coordinates +X right +Y down +Z forward\n";
    h += "element vertex " + format_u64_decimal(point_count) + "\n";
    h += "property float x\nproperty float y\nproperty float z\nend_header\n";
    return h;
}

fs::path ply_partial_path(const fs::path& destination) {
    const fs::path name = destination.filename();
    if (name.empty()) return destination.parent_path() / "part";
    return destination.parent_path() / (name.string() + ".part");
}

std::variant<std::monostate, PointCloudError> write_ply_file(const fs::path& destination, const LivePointCloud& cloud) {
    if (something_at(destination)) return PointCloudError{Kind::OutputExists, destination.string()};
    const fs::path partial = ply_partial_path(destination);
    if (something_at(partial)) return PointCloudError{Kind::OutputExists, partial.string()};

    const std::string header = format_ply_header(cloud.frame_set_id, cloud.points.size());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return PointCloudError{Kind::Io, errno_text(errno)};
    int err = 0;
    if (!write_all(fd, header.data(), header.size()) ||
        !write_all(fd, cloud.points.data(), cloud.points.size() * sizeof(Point)))
        err = errno;
    else if (::fdatasync(fd) != 0)
        err = errno;
    else
        err = rename_no_replace(partial, destination);
    ::close(fd);
    if (err != 0) {
        ::unlink(partial.c_str());
        if (err == EEXIST) return PointCloudError{Kind::OutputExists, destination.string()};
        return PointCloudError{Kind::Io, errno_text(err)};
    }
    return std::monostate{};
}

std::variant<ExportResult, app::CommandError> export_point_cloud_task_body(LiveSessionSlot& slot,
                                                                           const ExportPointCloudRequest& request) {
    const PointCloudRequest& r = request.cloud;
    auto cloud = build_live_point_cloud(slot, r.session_id, r.frame_set_id, r.decimation, r.minimum_depth_mm,
                                        r.maximum_depth_mm);
    if (auto* e = std::get_if<live::LiveSessionError>(&cloud)) return live::map_live_session_error(*e);
    const LivePointCloud& points = std::get<LivePointCloud>(cloud);
    auto written = write_ply_file(request.path, points);
    if (auto* e = std::get_if<PointCloudError>(&written)) return app::to_command_error(*e);
    return ExportResult{request.path, format_u64_decimal(points.frame_set_id), points.points.size()};
}

}  // namespace orx::pointcloud
