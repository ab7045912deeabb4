// Local stand-in for the option-string number helpers and the "name=value"
// dialect of the line-oriented configuration files, as the mount-argument
// loader needs them. Replace the bodies with StrToInt64, IntToStr64,
// QvfsCfgOpen (flags 1, dialect 2), QvfsCfgEnum and QvfsCfgClose once those
// are in the library.
#include "libutil/mntargs_cfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libutil/zrlog.h"

// Turns option text into 64-bit integers and back, and reads "name=value" configuration files into
// memory. MaCfgOpen passes the file line by line through ParseLine and keeps copies of the name
// and first value in a MaCfgFile. MaCfgEnum then hands them out by index and runs the value
// through MaStrToInt64, so the caller gets text and number together. MaCfgClose frees the strings
// that the entries point to, so it must come after their last use.
int MaStrToInt64(const char *NumberStr, int64_t *ValOut)
{
    *ValOut = 0;
    if (NumberStr == nullptr || *NumberStr == '\0')
        return 0;
    const char *p = NumberStr;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\0' || *p == '\n' || *p == '\r')
        return 1;  // white space only
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    // The digits are gathered in three bases at once, because a leading 0 settles the base only
    // for the time being: "017" stays octal and gives 15, while an 8 or 9 clears octal and the hex
    // sum is taken, so "018" gives 24.
    uint64_t dec = 0, oct = 0, hex = 0;
    bool octal = base == 8, digits = false, overflow = false;
    for (; *p && *p != '\n' && *p != '\r'; p++) {
        int c = *p, d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            d = (c | 0x20) - 'a' + 10;
        if (d >= 0) {
            if (d >= 8)
                octal = false;
            overflow |= __builtin_mul_overflow(dec, 10u, &dec) || __builtin_add_overflow(dec, (unsigned)d, &dec);
            // oct needs no overflow check of its own, as the same digits read in base 16 are never
            // smaller.
            oct = oct * 8 + (uint64_t)d;
            overflow |= __builtin_mul_overflow(hex, 16u, &hex) || __builtin_add_overflow(hex, (unsigned)d, &hex);
            digits = true;
            continue;
        }
        if (c == ',')
            continue;
        int shift = 0;
        switch (c | 0x20) {
        case 'k': shift = 10; break;
        case 'm': shift = 20; break;
        case 'g': shift = 30; break;
        case 't': shift = 40; break;
        case 'p': shift = 50; break;
        default: break;
        }
        if (shift != 0 && digits) {
            // The suffix scales the three sums alike, since the base is not settled yet: "64K"
            // becomes 64 << 10 = 65536. Bits that the shift would push out at the top count as
            // overflow. shift is not 0 here, which keeps 64 - shift below 64 as the language
            // requires.
            overflow |= (dec >> (64 - shift)) != 0 || (hex >> (64 - shift)) != 0;
            dec <<= shift, oct <<= shift, hex <<= shift;
            continue;
        }
        // Only trailing white space may follow.
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p != '\0' && *p != '\n' && *p != '\r')
            return 0;
        break;
    }
    uint64_t v = octal ? oct : base == 10 ? dec : hex;
    // Magnitudes above INT64_MAX are refused, so the cast and the negation below cannot overflow.
    if (overflow || v > (uint64_t)INT64_MAX)
        return 0;
    *ValOut = neg ? -(int64_t)v : (int64_t)v;
    return 1;
}

int MaIntToStr64(int64_t ValIn, char *NumberStr, size_t NumberStrSz)
{
    static const struct {
        int shift;
        char suffix;
    } units[] = {{50, 'P'}, {40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}};
    if (NumberStrSz == 0)
        return 0;
    // Negating as unsigned gives the right magnitude even for INT64_MIN, whose positive value does
    // not fit in int64_t.
    uint64_t mag = ValIn < 0 ? 0 - (uint64_t)ValIn : (uint64_t)ValIn;
    const char *sign = ValIn < 0 ? "-" : "";
    int n = -1;
    // Zero is a multiple of every unit and would print as "0P", so it goes to the plain form
    // below.
    if (mag != 0) {
        // The largest unit comes first, so 1048576 gives "1M" rather than "1024K"; 1536 is no
        // multiple of 1024 and stays "1536".
        for (const auto &u : units) {
            if ((mag & ((1ull << u.shift) - 1)) == 0) {
                n = snprintf(NumberStr, NumberStrSz, "%s%llu%c", sign,
                             (unsigned long long)(mag >> u.shift), u.suffix);
                break;
            }
        }
    }
    if (n < 0)
        n = snprintf(NumberStr, NumberStrSz, "%s%llu", sign, (unsigned long long)mag);
    // snprintf returns the full length it wanted, so a larger n means the text was cut. A cut
    // number would read as a different number, hence the empty text.
    if (n < 0 || (size_t)n > NumberStrSz - 1) {
        NumberStr[0] = '\0';
        return 0;
    }
    return 1;
}

// Two parallel arrays with Count slots in use. Blank and comment lines take a slot too, with both
// pointers null.
struct MaCfgFile {
    char **Names;
    char **Values;
    int Count;
};

namespace {

// One line of the "name=value" dialect: "=" separates (a second "=" starts a
// further value), double quotes group, "#" starts a comment.
void ParseLine(char *line, char **name, char **value)
{
    *name = *value = nullptr;
    char *tok = nullptr;
    int field = 0;  // 0 name, 1 first value, 2 later values
    bool quoted = false;
    // w writes into the buffer that r reads. It never gets ahead of r, because quotes are dropped,
    // so no unread character is overwritten.
    char *w = line;
    for (char *r = line; *r && *r != '\n' && *r != '\r'; r++) {
        char c = *r;
        if (c == '"') {
            quoted = !quoted;
            // Starting the token at the quote lets a="" give an empty value, while a= leaves the
            // value null.
            if (tok == nullptr)
                tok = w;
            continue;
        }
        if (!quoted && c == '#')
            break;
        if (!quoted && c == '=') {
            *w++ = '\0';
            if (field == 0)
                *name = tok;
            else if (field == 1)
                *value = tok;
            field++;
            tok = nullptr;
            continue;
        }
        if (tok == nullptr)
            tok = w;
        *w++ = c;
    }
    *w = '\0';
    if (field == 0)
        *name = tok;
    else if (field == 1)
        *value = tok;
    if (*name != nullptr && (*name)[0] == '\0')
        *name = nullptr;
}

}  // namespace

int MaCfgOpen(const char *Path, MaCfgFile **FileOut, char *ErrMsg, size_t ErrMsgSz)
{
    *FileOut = nullptr;
    FILE *fp = fopen(Path, "r");
    if (fp == nullptr) {
        int err = errno;
        if (ErrMsg != nullptr && ErrMsgSz > 0)
            ZrSnprintf(ErrMsg, ErrMsgSz, "QVFS Cfg: Error(%d) opening '%s'", err, Path);
        return err;
    }
    MaCfgFile *f = static_cast<MaCfgFile *>(calloc(1, sizeof *f));
    int cap = 0, rc = 0;
    char line[1025];
    while (f != nullptr && rc == 0 && fgets(line, sizeof line, fp) != nullptr) {
        if (line[0] == '\0') {
            if (ErrMsg != nullptr && ErrMsgSz > 0)
                ZrSnprintf(ErrMsg, ErrMsgSz, "Invalid character in file.");
            rc = 11;
            break;
        }
        char *name, *value;
        ParseLine(line, &name, &value);
        if (f->Count == cap) {
            cap = cap ? cap * 2 : 16;
            // Each array is stored as soon as its realloc succeeds, because the old block is then
            // gone. MaCfgClose can thus free the right blocks even when the other realloc fails.
            char **n = static_cast<char **>(realloc(f->Names, cap * sizeof *n));
            if (n != nullptr)
                f->Names = n;
            char **v = static_cast<char **>(realloc(f->Values, cap * sizeof *v));
            if (v != nullptr)
                f->Values = v;
            if (n == nullptr || v == nullptr) {
                rc = 20;
                break;
            }
        }
        f->Names[f->Count] = name ? strdup(name) : nullptr;
        f->Values[f->Count] = value ? strdup(value) : nullptr;
        f->Count++;
    }
    fclose(fp);
    if (f == nullptr)
        rc = 20;
    if (rc == 20 && ErrMsg != nullptr && ErrMsgSz > 0)
        ZrSnprintf(ErrMsg, ErrMsgSz, "QVFS Cfg: Out of memory");
    if (rc != 0) {
        MaCfgClose(&f);
        return rc;
    }
    *FileOut = f;
    return 0;
}

int MaCfgEnum(MaCfgFile *File, int Index, MaCfgEntry *EntryOut)
{
    if (File == nullptr || EntryOut == nullptr || Index < 0)
        return 11;
    if (Index >= File->Count)
        return 2;
    // The entry borrows these strings from File; they stay valid until MaCfgClose.
    EntryOut->Name = File->Names[Index];
    EntryOut->Value = File->Values[Index];
    EntryOut->IntValid = EntryOut->Value ? MaStrToInt64(EntryOut->Value, &EntryOut->IntValue) : 0;
    if (!EntryOut->IntValid)
        EntryOut->IntValue = 0;
    return 0;
}

void MaCfgClose(MaCfgFile **File)
{
    // The caller's handle is cleared before the memory goes, so a second call finds null and
    // returns.
    MaCfgFile *f = *File;
    *File = nullptr;
    if (f == nullptr)
        return;
    for (int i = 0; i < f->Count; i++) {
        free(f->Names[i]);
        free(f->Values[i]);
    }
    free(f->Names);
    free(f->Values);
    free(f);
}
