// extract_zrlabel per call on the 32 KiB a path check reads, beside a memcpy
// of the same 32 KiB measured in the same iteration. Counters: nanoseconds
// per call of each, and their ratio (reader time / memcpy time; below 1 the
// reader is cheaper than copying the buffer once).
//
// Cases: the GPT form (two CRC-32s: header and entry array, then the record's
// word sum), the VTOC form (two word sums), and a buffer with no label (the
// reader gives up at the first checks). Reader and memcpy alternate inside
// every iteration, rotating which goes first.
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "fsmlib/label.h"

namespace {

enum Form { kGpt, kVtoc, kNone };

std::vector<uint8_t> make_image(Form form)
{
    std::vector<uint8_t> img(ZRLABEL_READ_LEN, 0);
    if (form == kNone)
        return img;
    info_s d;
    info_init(&d);
    d.geom.bps = 512;
    d.geom.capacity = d.raw_blockcount = 1ull << 24;
    d.geom.cylinders = (1ull << 24) / 2048;
    d.geom.tpc = 64;
    d.geom.spt = 32;
    label_buffer_t *lb = ZrAllocateLabelBuffer();
    if (lb == nullptr || ZrBuildLabel(lb, &d, 16, 0, form == kGpt ? ZRLABEL_ZRFS_EFI : ZRLABEL_ZRFS, "bench", 0, 1) != 0)
        abort();
    memcpy(img.data(), lb->primary_buf, img.size());
    ZrFreeLabelBuffer(lb);
    return img;
}

void BM_ExtractLabel(benchmark::State &state)
{
    const Form form = static_cast<Form>(state.range(0));
    std::vector<uint8_t> img = make_image(form);
    std::vector<uint8_t> dst(img.size());
    using clock = std::chrono::steady_clock;
    double reader_ns = 0, copy_ns = 0;
    uint64_t calls = 0;
    constexpr int kInner = 64;
    bool reader_first = true;
    for (auto _ : state) {
        for (int pass = 0; pass < 2; pass++) {
            const bool reader = (pass == 0) == reader_first;
            auto t0 = clock::now();
            for (int i = 0; i < kInner; i++) {
                if (reader) {
                    uint8_t *r = extract_zrlabel(img.data(), img.size(), 512);
                    benchmark::DoNotOptimize(r);
                } else {
                    memcpy(dst.data(), img.data(), img.size());
                    benchmark::ClobberMemory();
                }
            }
            double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
            (reader ? reader_ns : copy_ns) += ns;
        }
        reader_first = !reader_first;
        calls += kInner;
    }
    if (form != kNone && extract_zrlabel(img.data(), img.size(), 512) == nullptr)
        state.SkipWithError("label not found");
    state.counters["reader_ns"] = reader_ns / (double)calls;
    state.counters["memcpy32k_ns"] = copy_ns / (double)calls;
    state.counters["ratio_vs_memcpy"] = copy_ns > 0 ? reader_ns / copy_ns : 0;
}

BENCHMARK(BM_ExtractLabel)->Arg(kGpt)->Arg(kVtoc)->Arg(kNone)->ArgName("form(0gpt,1vtoc,2none)");

}  // namespace

BENCHMARK_MAIN();
