// A sending stream whose bytes land in a temporary file, read back as raw
// bytes or through a receiving stream.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "qvpolicy/lib/qvrepstream.h"

struct RepFile {
    rep_stream_t *out = create_rep_out_stream();
    FILE *f = tmpfile();
    rep_in_stream_t *in = nullptr;

    RepFile() { assign_rep_backing_file(out, dup(fileno(f))); }
    ~RepFile()
    {
        cleanup_rep_stream(out, REP_OUT_CLOSED);
        if (in != nullptr)
            cleanup_rep_in_stream(in);
        fclose(f);
    }
    // Everything written so far (the stream flushed first).
    std::vector<uint8_t> bytes()
    {
        EXPECT_EQ(0, flush_rep_stream(out));
        std::vector<uint8_t> b;
        fflush(f);
        int fd = fileno(f);
        off_t end = lseek(fd, 0, SEEK_END);
        b.resize(static_cast<size_t>(end));
        EXPECT_EQ(end, pread(fd, b.data(), b.size(), 0));
        return b;
    }
    // A receiving stream over what was written.
    rep_in_stream_t *reader()
    {
        EXPECT_EQ(0, flush_rep_stream(out));
        int fd = dup(fileno(f));
        lseek(fd, 0, SEEK_SET);
        in = create_rep_in_stream(fd);
        return in;
    }
    // Raw bytes appended as they stand (malformed input).
    void raw(const std::vector<uint8_t> &b) { ASSERT_EQ(0, send_to_stream(out, b.data(), static_cast<uint32_t>(b.size()))); }
};

inline std::vector<uint8_t> be32v(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
