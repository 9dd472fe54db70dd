// `orxframe` over loopback HTTP: a live session on the simulated camera, its three streams polled
// and fetched as the front end does, against plain GETs of a body of the same size on the same server.
// Reports frames served per second and process CPU per served frame.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "frame_uri.h"
#include "live_commands.h"
#include "strict_session.h"

namespace {

using namespace orx::live;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Server {
    httplib::Server http;
    std::thread thread;
    int port = 0;
    Server(LiveSessionSlot& slot, std::vector<uint8_t> static_body) {
        http.Get(R"(/orxframe(/.*))", [&slot](const httplib::Request& req, httplib::Response& res) {
            LiveFrameUriSource source(slot);
            const std::string raw_query = req.target.find('?') == std::string::npos
                                              ? std::string()
                                              : req.target.substr(req.target.find('?') + 1);
            auto answer = serve_frame_uri(source, req.matches[1].str(), raw_query);
            res.status = answer.status;
            std::string type = "text/plain";
            for (auto& [k, v] : answer.headers) {
                if (k == "Content-Type") type = v;
                else res.set_header(k, v);
            }
            res.set_content(std::string(answer.body.begin(), answer.body.end()), type);
        });
        http.Get("/static", [body = std::string(static_body.begin(), static_body.end())](const httplib::Request&,
                                                                                          httplib::Response& res) {
            res.set_content(body, "image/jpeg");
        });
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
    }
    ~Server() {
        http.stop();
        thread.join();
    }
};

struct LiveFixture {
    std::filesystem::path dir;
    orx_context* context = nullptr;
    std::mutex device_library_mutex;
    LiveSessionSlot slot;
    std::string id;
    LiveFixture() {
        char templ[] = "/tmp/orx-bench-sim-XXXXXX";
        dir = ::mkdtemp(templ);
        std::ofstream(dir / "ORX0000000000000B01.toml") << "";
        ::setenv("ORX_SIM_DIR", dir.c_str(), 1);
        orx_context_create(&context);
        orx_device* device = nullptr;
        orx_context_open_device_by_serial(context, "ORX0000000000000B01", &device);
        uint64_t idx[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < orx_device_get_profile_count(device); ++i) {
            orx_stream_profile p{};
            p.size = sizeof p;
            p.version = 1;
            orx_device_get_profile(device, i, &p);
            if (p.stream_kind <= 3 && ((p.stream_kind == 1 && p.pixel_format == 1) || p.pixel_format == 2)) idx[p.stream_kind] = i;
        }
        orx_device_release(device);
        auto started = start_strict_session(
            slot,
            [this](const DeviceLibraryBody& body) {
                std::lock_guard<std::mutex> hold(device_library_mutex);
                return body(context, std::nullopt);
            },
            {}, {"ORX0000000000000B01", 1, idx[1], idx[2], idx[3]});
        id = std::get<std::string>(started);
    }
    ~LiveFixture() {
        stop_current_live_session(slot);
        orx_context_destroy(context);
        std::filesystem::remove_all(dir);
    }
};

void BM_OrxframeLiveThreeStreams(benchmark::State& state) {
    LiveFixture live;
    Server server(live.slot, {});
    httplib::Client client("127.0.0.1", server.port);
    client.set_keep_alive(true);
    const std::string palette = [] {
        std::string p = "%5B";
        for (int i = 0; i < 1024; ++i) p += (i ? "%2C" : "") + std::to_string(i % 256);
        return p + "%5D";
    }();
    const std::string options = "%5Btrue%2C300%2C4000%2Cfalse%2C0%2Cfalse%2C0%2C0%5D";
    uint64_t served = 0, bytes = 0;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        served = bytes = 0;
        while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
            auto polled = poll_live_stream_frames(live.slot, live.id, std::vector<uint32_t>{1, 2, 3}, std::nullopt);
            auto* reply = std::get_if<std::optional<ordered_json>>(&polled);
            if (!reply || !*reply) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            for (const auto& f : (**reply)["frames"]) {
                const int stream = f["streamId"];
                std::string path = "/orxframe/" + live.id + "/" + std::to_string(stream) + "?t=" + std::string(f["token"]);
                if (stream == 1) path += "&options=" + options + "&palette=" + palette;  // depth comes rendered
                auto res = client.Get(path);
                if (res && res->status == 200) {
                    ++served;
                    bytes += res->body.size();
                }
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        state.counters["frames_per_s"] = served / seconds;
        state.counters["cpu_us_per_frame"] = served ? (cpu_seconds() - cpu0) * 1e6 / served : 0;
        state.counters["kib_per_frame"] = served ? bytes / 1024.0 / served : 0;
    }
}

void BM_StaticBodyBaseline(benchmark::State& state) {
    LiveSessionSlot slot;
    Server server(slot, std::vector<uint8_t>(40 * 1024, 0x5A));  // about one infrared JPEG
    httplib::Client client("127.0.0.1", server.port);
    client.set_keep_alive(true);
    for (auto _ : state) {
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t served = 0;
        for (int i = 0; i < 2000; ++i)
            if (auto res = client.Get("/static"); res && res->status == 200) ++served;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        state.counters["frames_per_s"] = served / seconds;
        state.counters["cpu_us_per_frame"] = served ? (cpu_seconds() - cpu0) * 1e6 / served : 0;
    }
}

}  // namespace

BENCHMARK(BM_StaticBodyBaseline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrxframeLiveThreeStreams)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
