// extract_zrlabel per call on the 32 KiB a path check reads, beside a memcpy
// of the same 32 KiB; the reader and the memcpy run alone in turn (see
// bench_common.h). Counters: nanoseconds per call of each (medians) and
// time_over_memcpy, the reader's time over memcpy's (median of the rounds,
// with _lo and _hi; below 1 the reader is cheaper than copying the buffer
// once). Target: at most 1 for the GPT form.
//
// Cases: the GPT form (two CRC-32s: header and entry array, then the record's
// word sum), the VTOC form (two word sums), and a buffer with no label (the
// reader gives up at the first checks); each through the user-space reader
// and through the kernel build's (its CRC-32 is slicing-by-8 over tables).
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"

#include <cstring>
#include <vector>

#include "fsmlib/label.h"

uint8_t *kern_extract_zrlabel(uint8_t *buffer, uint64_t buflen, uint32_t blocksize);

namespace {

enum Form { kGpt, kVtoc, kNone };
constexpr int kCalls = 256;  // per round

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
    const bool kern = state.range(1) != 0;
    uint8_t *(*reader)(uint8_t *, uint64_t, uint32_t) = kern ? kern_extract_zrlabel : extract_zrlabel;
    std::vector<uint8_t> img = make_image(form);
    std::vector<uint8_t> dst(img.size());
    if (form != kNone && reader(img.data(), img.size(), 512) == nullptr) {
        state.SkipWithError("label not found");
        return;
    }
    qvbench::compare(state, kCalls, 31,
                     {{"reader",
                       [&] {
                           auto t0 = qvbench::clk::now();
                           for (int i = 0; i < kCalls; i++)
                               benchmark::DoNotOptimize(reader(img.data(), img.size(), 512));
                           return qvbench::seconds(t0, qvbench::clk::now());
                       }},
                      {"memcpy", [&] {
                           auto t0 = qvbench::clk::now();
                           for (int i = 0; i < kCalls; i++) {
                               memcpy(dst.data(), img.data(), img.size());
                               benchmark::ClobberMemory();
                           }
                           return qvbench::seconds(t0, qvbench::clk::now());
                       }}});
    // compare() gives rates and memcpy-over-reader throughput ratios; a label
    // check reads better as time per call and reader time over memcpy time.
    auto &c = state.counters;
    c["reader_ns"] = 1e3 / c["reader_Mops"];
    c["memcpy32k_ns"] = 1e3 / c["memcpy_Mops"];
    c["time_over_memcpy"] = 1 / c["x_memcpy"];
    c["time_over_memcpy_lo"] = 1 / c["x_memcpy_hi"];
    c["time_over_memcpy_hi"] = 1 / c["x_memcpy_lo"];
    for (const char *k : {"reader_Mops", "memcpy_Mops", "x_memcpy", "x_memcpy_lo", "x_memcpy_hi"})
        c.erase(k);
    state.SetLabel(kern ? "kernel build" : "user space");
}

BENCHMARK(BM_ExtractLabel)
    ->ArgNames({"form(0gpt,1vtoc,2none)", "kern"})
    ->ArgsProduct({{kGpt, kVtoc, kNone}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
