// What the mount-argument loader and validator use of the option-string
// number helpers and of the line-oriented configuration files: a small seam,
// so the loader depends on five calls only.
#pragma once
#include <cstddef>
#include <cstdint>

// 1 with the value when the text is a valid integer, else 0 with 0.
int MaStrToInt64(const char *NumberStr, int64_t *ValOut);
// 1 with the text (exact multiples of 2^50..2^10 take P/T/G/M/K), else 0 and "".
int MaIntToStr64(int64_t ValIn, char *NumberStr, size_t NumberStrSz);

// A parsed "name=value" file (read-only).
typedef struct MaCfgFile MaCfgFile;
typedef struct {
    const char *Name;     // or null
    const char *Value;    // first value, or null when the line has none
    int64_t IntValue;     // integer conversion of the first value
    int IntValid;         // 1 when the first value is a valid integer
} MaCfgEntry;

// 0 and the file, or an error code with a message bounded by ErrMsgSz.
[[nodiscard]] int MaCfgOpen(const char *Path, MaCfgFile **FileOut, char *ErrMsg, size_t ErrMsgSz);
// 0 with the entry at Index (from 0), 2 past the end, 11 for bad arguments.
[[nodiscard]] int MaCfgEnum(MaCfgFile *File, int Index, MaCfgEntry *EntryOut);
void MaCfgClose(MaCfgFile **File);
