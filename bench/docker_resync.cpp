// A resync of an engine with 200 tagged images and 200 running containers, from
// recorded replies (the engine is not what is measured). Prints the time of one
// resync against the floor of decoding the same replies alone, and the number of
// tag requests a resync sends (target: one replace for the whole set).
#include "base/log.h"
#include "base/streams.h"
#include "docker/daemon.h"
#include "docker/fakes.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace ostrevo;
using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int images = 200, containers = 200;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    setLogDestination(std::make_shared<StringWriter>());
    auto engine = std::make_shared<testing::FakeEngine>();
    std::string img = "[", ctr = "[";
    for (int i = 0; i < images; ++i)
        img += fmt::format(
            R"({}{{"Id":"sha256:{:064x}","RepoTags":["app{}:1.0","app{}:latest"],"Size":1987655}})",
            i ? "," : "", i, i, i);
    for (int i = 0; i < containers; ++i) {
        std::string id = fmt::format("{:064x}", 100000 + i);
        ctr += fmt::format(R"({}{{"Id":"{}","Names":["/svc{}"],"State":"running"}})", i ? "," : "",
                           id, i);
        engine->inspect[id] = fmt::format(
            R"({{"Id":"{}","Name":"/svc{}","Image":"sha256:{:064x}","HostConfig":{{"Memory":536870912,"MemoryReservation":0,"CpuQuota":50000}}}})",
            id, i, i % images);
    }
    engine->images = img + "]";
    engine->containers = ctr + "]";
    auto tags = std::make_shared<testing::FakeTags>();
    docker::Daemon d("unix:///bench.sock", engine, tags);
    d.SetFeatures(1);

    d.resync();  // warm-up
    size_t tagCount = tags->tags.size();
    int requestsBefore = tags->replaces + tags->sets;
    auto t0 = Steady::now();
    for (int r = 0; r < rounds; ++r) d.resync();
    auto resync = (Steady::now() - t0) / rounds;
    int requests = tags->replaces + tags->sets - requestsBefore;

    auto t1 = Steady::now();
    size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        sink += docker::decodeInfo(engine->info).value.ID.size();
        sink += docker::decodeImages(engine->images).value.size();
        for (const auto& c : docker::decodeContainers(engine->containers).value)
            sink += docker::decodeContainer(engine->inspect[c.ID]).value.Name.size();
    }
    auto floor = (Steady::now() - t1) / rounds;
    std::printf("resync of %d images and %d containers: %zu tags\n", images, containers, tagCount);
    std::printf("  %.3f ms per resync, floor (decoding the replies alone) %.3f ms: %.2fx\n",
                ms(resync), ms(floor), ms(resync) / ms(floor));
    std::printf("  tag requests per resync: %.2f (%d over %d resyncs)\n", double(requests) / rounds,
                requests, rounds);
    return sink == 0 ? 1 : 0;
}
