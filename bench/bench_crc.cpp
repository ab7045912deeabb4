// CRC-32C and CRC-32 throughput of each implementation beside a memcpy of
// the same buffer, 4 KiB to 1 MiB. Each round processes the buffer enough
// times to pass 4 MiB; the checksum and the memcpy run alone in turn (see
// bench_common.h). Counters: <impl>_GBps and memcpy_GBps (medians), and
// x_memcpy, the checksum's throughput over memcpy's (median of the rounds,
// with _lo and _hi). Target: x_memcpy at least 0.6 for the CRC-32C entry
// point from 16 KiB up.
//
// Implementations: "entry" is what callers get (calculate_crc32c, Crc32:
// ISA-L where it passed its start-up check); "instruction" our three-stream
// crc32 instruction path; "tables" slicing-by-8, the fallback and the kernel
// build's code.
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/zrcrc.h"

namespace {

using crc_fn = uint32_t (*)(uint32_t, const void *, size_t);

uint32_t Crc32Entry(uint32_t reg, const void *p, size_t len) { return Crc32(p, (long)len) ^ reg; }

struct Impl {
    const char *name;
    crc_fn fn;
};

const Impl kCrc32c[] = {{"entry", calculate_crc32c}, {"instruction", hwcrc32c}, {"tables", crc32c_sliced}};
const Impl kCrc32[] = {{"entry", Crc32Entry}, {"tables", crc32_sliced}};

void run(benchmark::State &state, const Impl &impl)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const int reps = static_cast<int>(std::max<size_t>(1, (size_t{4} << 20) / size));
    std::vector<unsigned char> src(size), dst(size, 0);
    for (size_t i = 0; i < size; i++)
        src[i] = static_cast<unsigned char>(i * 131 + 7);
    if (impl.fn == hwcrc32c && !hw_crc32c_enabled()) {
        state.SkipWithError("no crc32 instruction");
        return;
    }
    qvbench::compare(
        state, reps, 31,
        {{impl.name,
          [&] {
              auto t0 = qvbench::clk::now();
              uint32_t c = 0xFFFFFFFFu;
              for (int r = 0; r < reps; r++)
                  benchmark::DoNotOptimize(c = impl.fn(c, src.data(), size));
              return qvbench::seconds(t0, qvbench::clk::now());
          }},
         {"memcpy", [&] {
              auto t0 = qvbench::clk::now();
              for (int r = 0; r < reps; r++) {
                  memcpy(dst.data(), src.data(), size);
                  benchmark::ClobberMemory();
              }
              return qvbench::seconds(t0, qvbench::clk::now());
          }}});
    // compare() counts one operation per buffer: turn its rates into bytes.
    for (const char *n : {impl.name, "memcpy"}) {
        std::string key = std::string(n) + "_Mops";
        state.counters[std::string(n) + "_GBps"] = state.counters[key] * static_cast<double>(size) / 1e3;
        state.counters.erase(key);
    }
    state.SetLabel(impl.fn == calculate_crc32c || impl.fn == Crc32Entry
                       ? (isal_crc_enabled() ? "ISA-L" : hw_crc32c_enabled() ? "instruction" : "tables")
                       : impl.name);
}

void BM_Crc32c(benchmark::State &state) { run(state, kCrc32c[state.range(1)]); }
void BM_Crc32(benchmark::State &state) { run(state, kCrc32[state.range(1)]); }

void Sizes(benchmark::internal::Benchmark *b, int impls)
{
    b->ArgNames({"bytes", "impl"});
    for (int i = 0; i < impls; i++)
        for (long s = 4 << 10; s <= 1 << 20; s *= 4)
            b->Args({s, i});
    b->Iterations(1)->UseRealTime();
}

BENCHMARK(BM_Crc32c)->Apply([](benchmark::internal::Benchmark *b) { Sizes(b, 3); });
BENCHMARK(BM_Crc32)->Apply([](benchmark::internal::Benchmark *b) { Sizes(b, 2); });

}  // namespace

BENCHMARK_MAIN();
