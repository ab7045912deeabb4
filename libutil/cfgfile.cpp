// The line-oriented configuration engine: parse, edit, compare and save.
#include "libutil/zrcfgfile.h"
#include "libutil/zrlog.h"
#include "libutil/zropts.h"
#include "include/zrerror.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

__attribute__((format(printf, 3, 4))) void set_msg(char *ErrMsg, size_t ErrMsgSz, const char *fmt, ...)
{
    if (ErrMsg == nullptr || ErrMsgSz == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(ErrMsg, ErrMsgSz, fmt, ap);
    va_end(ap);
}

bool is_quote(unsigned char c) { return c == 0x22 || c == 0x93 || c == 0x94; }
bool is_eol(char c) { return c == '\r' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool has_eol(const char *s) { return s != nullptr && strpbrk(s, "\r\n") != nullptr; }

CfgEnt_t *ent_alloc(size_t bufsz)
{
    auto *e = static_cast<CfgEnt_t *>(calloc(1, sizeof(CfgEnt_t)));
    if (e == nullptr)
        return nullptr;
    e->_WorkBuff = static_cast<char *>(calloc(1, bufsz));
    if (e->_WorkBuff == nullptr) {
        free(e);
        return nullptr;
    }
    e->_WorkBuffSz = bufsz;
    return e;
}

void ent_free(CfgEnt_t *e)
{
    if (e == nullptr)
        return;
    free(e->_WorkBuff);
    free(e);
}

int ent_nvals(const CfgEnt_t *e)
{
    int n = 0;
    while (n < QVFSCFG_MAX_VALS && e->QvfsCfgVals[n] != nullptr)
        n++;
    return n;
}

void ent_eval_ints(CfgEnt_t *e)
{
    for (int i = 0; i < QVFSCFG_MAX_VALS; i++) {
        int64_t v = 0;
        int ok = e->QvfsCfgVals[i] != nullptr && StrToInt64(e->QvfsCfgVals[i], &v);
        e->QvfsCfgIntsValid[i] = ok;
        e->QvfsCfgInts[i] = ok ? v : 0;
    }
}

// Inserted and copied entries hold their comment, name and values in one
// buffer of QVFSCFG_WORKBUFF_SZ bytes; 0 with the number of values, or 22
// with the message of the text that does not fit. vals has at most slots
// entries (a null one ends it earlier).
int texts_fit(const char *name, const char *const *vals, int slots, const char *comment, int *nvals,
              char *ErrMsg, size_t ErrMsgSz)
{
    size_t used = 0;
    *nvals = 0;
    if (comment != nullptr) {
        if (strlen(comment) >= QVFSCFG_WORKBUFF_SZ - 1) {
            set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Line is too long to insert into config file");
            return ZR_E2BIG;
        }
        used += strlen(comment) + 1;
    }
    if (name != nullptr) {
        used += strlen(name) + 1;
        if (used > QVFSCFG_WORKBUFF_SZ) {
            set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: : Line is too long to insert into config file (2)");
            return ZR_E2BIG;
        }
    }
    int n = 0;
    for (; vals != nullptr && n < slots && vals[n] != nullptr; n++) {
        used += strlen(vals[n]) + 1;
        if (used > QVFSCFG_WORKBUFF_SZ || n == QVFSCFG_MAX_VALS) {
            set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Line is too long to insert into config file(3)");
            return ZR_E2BIG;
        }
    }
    *nvals = n;
    return 0;
}

// Builds an entry whose buffer is at least bufsz and holds the comment, the
// name and the values, each terminated. The caller has checked the fit.
CfgEnt_t *ent_build(const char *name, const char *const *vals, int nvals, const char *comment, size_t bufsz)
{
    size_t need = (comment ? strlen(comment) + 1 : 0) + (name ? strlen(name) + 1 : 0);
    for (int i = 0; i < nvals; i++)
        need += strlen(vals[i]) + 1;
    CfgEnt_t *e = ent_alloc(need > bufsz ? need : bufsz);
    if (e == nullptr)
        return nullptr;
    char *p = e->_WorkBuff;
    auto put = [&p](const char *s) {
        size_t n = strlen(s) + 1;
        memcpy(p, s, n);
        char *at = p;
        p += n;
        return at;
    };
    if (comment != nullptr)
        e->QvfsCfgComment = put(comment);
    if (name != nullptr)
        e->QvfsCfgName = put(name);
    for (int i = 0; i < nvals; i++)
        e->QvfsCfgVals[i] = put(vals[i]);
    ent_eval_ints(e);
    return e;
}

void list_free_entries(QvfsCfg_t *cfg)
{
    CfgEnt_t *e;
    while ((e = TAILQ_FIRST(&cfg->CfgEntHead)) != nullptr) {
        TAILQ_REMOVE(&cfg->CfgEntHead, e, CfgEntLink);
        ent_free(e);
    }
}

QvfsCfg_t *list_alloc(const char *path, QvfsFlgs_t flags, QvfsCfgType_t type)
{
    auto *cfg = static_cast<QvfsCfg_t *>(calloc(1, sizeof(QvfsCfg_t)));
    if (cfg == nullptr)
        return nullptr;
    ZrSnprintf(cfg->QvfsCfgPath, sizeof cfg->QvfsCfgPath, "%s", path);
    cfg->QvfsFlgs = flags;
    cfg->QvfsCfgType = type;
    TAILQ_INIT(&cfg->CfgEntHead);
    return cfg;
}

void list_free(QvfsCfg_t *cfg)
{
    if (cfg == nullptr)
        return;
    list_free_entries(cfg);
    if (cfg->QvfsHndl != nullptr)
        (void)QvfsClose(&cfg->QvfsHndl);
    free(cfg);
}

// One line being split into tokens. Tokens are copied out with their
// terminators; a token directly followed by "#" needs one byte more than
// the line itself, hence the room.
struct LineBuilder {
    char out[2 * QVFSCFG_WORKBUFF_SZ];
    size_t used = 0;
    long name_off = -1;
    long val_off[QVFSCFG_MAX_VALS];
    int nvals = 0;
    long comment_off = -1;
    bool in_token = false;

    void put(char c) { out[used++] = c; }
    void end_token()
    {
        if (in_token)
            put('\0');
        in_token = false;
    }
    void begin_name()
    {
        name_off = (long)used;
        in_token = true;
    }
    bool begin_value()
    {
        if (nvals == QVFSCFG_MAX_VALS)
            return false;
        val_off[nvals++] = (long)used;
        in_token = true;
        return true;
    }
};

enum ParseMode { NAME_START, VALUE_START, IN_TOKEN, IN_COMMENT };

// Splits line[0..len) into a new entry. at_chunk_end says the line filled
// the whole chunk without a line end.
int parse_line(const QvfsCfg_t *cfg, const char *line, size_t len, bool at_chunk_end, CfgEnt_t **out,
               char *ErrMsg, size_t ErrMsgSz)
{
    LineBuilder b;
    bool words = cfg->QvfsCfgType == QVFSCFG_TYPE_WORDS;
    ParseMode mode = (cfg->QvfsCfgType == QVFSCFG_TYPE_NAMEVAL || words) ? NAME_START : VALUE_START;
    bool in_quote = false;
    bool meta = false;

    for (size_t i = 0; i < len; i++) {
        char c = line[i];
        if (mode == IN_COMMENT) {
            b.put(c);
            continue;
        }
        if (in_quote) {
            if (is_quote((unsigned char)c)) {
                in_quote = false;
                b.end_token();
                mode = VALUE_START;
            } else {
                b.put(c);
            }
            continue;
        }
        if (is_quote((unsigned char)c) || (c != '#' && c != '=' && !(words && !meta && is_blank(c)))) {
            if (mode == NAME_START) {
                b.begin_name();
                mode = IN_TOKEN;
            } else if (mode == VALUE_START) {
                if (!b.begin_value()) {
                    set_msg(ErrMsg, ErrMsgSz, "Line '%s' has too many fields.",
                            b.name_off >= 0 ? b.out + b.name_off : "");
                    return ZR_E2BIG;
                }
                mode = IN_TOKEN;
            }
            if (is_quote((unsigned char)c))
                in_quote = true;
            else
                b.put(c);
            continue;
        }
        if (c == '#') {
            // "# @" at the start of a line marks a metadata entry whose name
            // starts at the "@"; blanks do not separate in it.
            if (i + 2 < len && line[i + 1] == ' ' && line[i + 2] == '@' && b.name_off < 0 && b.nvals == 0 &&
                !b.in_token) {
                meta = true;
                i += 1;
                mode = NAME_START;
                continue;
            }
            b.end_token();
            b.comment_off = (long)b.used;
            b.put('#');
            mode = IN_COMMENT;
            continue;
        }
        // "=" or, in dialect 3, white space.
        b.end_token();
        mode = VALUE_START;
    }
    if (in_quote && at_chunk_end) {
        set_msg(ErrMsg, ErrMsgSz, "Line is too long.");
        return ZR_E2BIG;
    }
    if (mode == IN_COMMENT)
        b.put('\0');
    else
        b.end_token();

    CfgEnt_t *e = ent_alloc(b.used > QVFSCFG_WORKBUFF_SZ ? b.used : QVFSCFG_WORKBUFF_SZ);
    if (e == nullptr) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Out of memory");
        return ZR_ENOMEM;
    }
    memcpy(e->_WorkBuff, b.out, b.used);
    if (b.name_off >= 0)
        e->QvfsCfgName = e->_WorkBuff + b.name_off;
    for (int v = 0; v < b.nvals; v++)
        e->QvfsCfgVals[v] = e->_WorkBuff + b.val_off[v];
    if (b.comment_off >= 0)
        e->QvfsCfgComment = e->_WorkBuff + b.comment_off;
    e->IsMetaData = meta ? 1 : 0;
    ent_eval_ints(e);
    *out = e;
    return 0;
}

int parse_file(QvfsCfg_t *cfg, char *ErrMsg, size_t ErrMsgSz)
{
    char chunk[QVFSCFG_LINE_MAX + 1];
    QvfsSz_t off = 0;
    bool skip_eol = false;
    int lineno = 0;
    for (;;) {
        int rc = QvfsSeek(cfg->QvfsHndl, off);
        if (rc != 0) {
            set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Internal Error: seek failed (%d)", rc);
            return rc;
        }
        QvfsSz_t n = QVFSCFG_LINE_MAX;
        rc = QvfsRead(cfg->QvfsHndl, chunk, &n);
        if (rc != 0) {
            set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Internal error reading cfg file (%d)", rc);
            return rc;
        }
        if (n == 0)
            return 0;
        chunk[n] = '\0';
        if (skip_eol) {
            // Line ends that continued past the previous chunk.
            size_t k = 0;
            while (k < n && is_eol(chunk[k]))
                k++;
            skip_eol = false;
            if (k > 0) {
                off += k;
                skip_eol = k == n;
                continue;
            }
        }
        lineno++;
        size_t le = 0;
        while (le < n && !is_eol(chunk[le]))
            le++;
        if (memchr(chunk, '\0', le) != nullptr) {
            set_msg(ErrMsg, ErrMsgSz, "Invalid character in file.");
            return ZR_EINVAL;
        }
        if (le == n && n == QVFSCFG_LINE_MAX) {
            // A full chunk without a line end: the line fits only when the
            // file ends or a line end comes right after it.
            char next = '\0';
            QvfsSz_t one = 1;
            rc = QvfsSeek(cfg->QvfsHndl, off + n);
            if (rc == 0)
                rc = QvfsRead(cfg->QvfsHndl, &next, &one);
            if (rc != 0) {
                set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Internal error reading cfg file (%d)", rc);
                return rc;
            }
            if (one == 1 && !is_eol(next)) {
                set_msg(ErrMsg, ErrMsgSz, "Line %d is longer than %zu bytes.", lineno, QVFSCFG_LINE_MAX);
                return ZR_E2BIG;
            }
        }
        CfgEnt_t *e = nullptr;
        // Only a line that filled the whole chunk can have a quote cut off by
        // the chunk's end; a last line without a line end just ends there.
        rc = parse_line(cfg, chunk, le, le == n && n == QVFSCFG_LINE_MAX, &e, ErrMsg, ErrMsgSz);
        if (rc != 0)
            return rc;
        TAILQ_INSERT_TAIL(&cfg->CfgEntHead, e, CfgEntLink);
        size_t k = le;
        while (k < n && is_eol(chunk[k]))
            k++;
        off += k;
        // Line ends may continue into the next chunk.
        skip_eol = k == n;
    }
}

// The writer adds quotes only where re-reading the plain text would lose
// the token: an empty one vanishes, "=" and "#" always end a token (or start
// the comment), and a blank ends one in dialect 3 outside metadata lines.
// Everything else goes out exactly in the file's own form. A token holding a
// quote byte cannot be quoted and is written as it is.
bool needs_quotes(const char *s, QvfsCfgType_t type, bool meta)
{
    if (*s == '\0')
        return true;
    for (const char *p = s; *p != '\0'; p++) {
        if (*p == '=' || *p == '#')
            return true;
        if (type == QVFSCFG_TYPE_WORDS && !meta && is_blank(*p))
            return true;
    }
    return false;
}

void put_token(std::string &line, const char *s, QvfsCfgType_t type, bool meta)
{
    bool has_quote = false;
    for (const char *p = s; *p != '\0'; p++)
        has_quote = has_quote || is_quote((unsigned char)*p);
    if (!has_quote && needs_quotes(s, type, meta)) {
        line += '"';
        line += s;
        line += '"';
    } else {
        line += s;
    }
}

// One entry's line: "# " first for a metadata entry, then the name; dialect
// 2 adds "=" and the first value only, the other dialects every value after
// one blank (no leading blank when there is no name). So a nameless
// dialect-3 line reads back with its first value as the name, the values of
// a dialect-0 line read back as one, and a metadata line's values read back
// as part of its name: that is the format as the other programs read it.
std::string entry_line(const CfgEnt_t *e, QvfsCfgType_t type)
{
    std::string line;
    const bool meta = e->IsMetaData != 0;
    if (meta)
        line += "# ";
    if (e->QvfsCfgName != nullptr) {
        // A metadata name comes only from a "# @" line, so it holds nothing
        // that needs quotes; quotes would hide its "@" from the reader.
        if (meta)
            line += e->QvfsCfgName;
        else
            put_token(line, e->QvfsCfgName, type, meta);
    }
    const int nvals = ent_nvals(e);
    if (type == QVFSCFG_TYPE_NAMEVAL) {
        if (nvals > 0) {
            line += '=';
            put_token(line, e->QvfsCfgVals[0], type, meta);
        }
        return line;
    }
    for (int i = 0; i < nvals; i++) {
        if (i > 0 || e->QvfsCfgName != nullptr)
            line += ' ';
        put_token(line, e->QvfsCfgVals[i], type, meta);
    }
    return line;
}

int write_all(QvfsHndl_t *h, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        QvfsSz_t n = text.size() - off;
        int rc = QvfsWrite(h, text.data() + off, &n);
        if (rc == EINTR)
            continue;
        if (rc != 0)
            return rc;
        if (n == 0)
            return EIO;
        off += n;
    }
    return 0;
}

void sync_parent_dir(const char *path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int fd = -1;
    if (OpenDir(dir.c_str(), &fd) == 0) {
        (void)fsync(fd);
        close(fd);
    }
}

// Creates the temporary file exclusively: the path cut to 253 characters and
// "~", else the path, "~" and the first free letter a..z; when all are taken
// the "z" one is a stale leftover and is replaced.
int open_temp(const char *path, std::string &tmp, QvfsHndl_t **h)
{
    const QvfsFlgs_t flags = QVFS_FLGS_RDWR_CREATE | QVFS_FLG_EXCL;
    char name[PATH_MAX];
    ZrSnprintf(name, sizeof name, "%.253s~", path);
    int rc = QvfsOpen(name, flags, h);
    for (char c = 'a'; rc == EEXIST && c <= 'z'; c++) {
        ZrSnprintf(name, sizeof name, "%s~%c", path, c);
        rc = QvfsOpen(name, flags, h);
    }
    if (rc == EEXIST && unlink(name) == 0)
        rc = QvfsOpen(name, flags, h);
    tmp = name;
    return rc;
}

} // namespace

// ---- Engine ---------------------------------------------------------------

int QvfsCfgOpen(const char *QvfsCfgPath, QvfsFlgs_t QvfsFlgs, QvfsCfgType_t QvfsCfgType, QvfsCfg_t **QvfsCfgOut,
                char *ErrMsg, size_t ErrMsgSz)
{
    if (ErrMsg != nullptr && ErrMsgSz > 0)
        ErrMsg[0] = '\0';
    if (QvfsCfgOut == nullptr)
        return ZR_EINVAL;
    *QvfsCfgOut = nullptr;
    if (QvfsCfgPath == nullptr)
        return ZR_EINVAL;
    if (strlen(QvfsCfgPath) >= sizeof(((QvfsCfg_t *)nullptr)->QvfsCfgPath)) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Error(%d) opening '%s'", ZR_ENAMETOOLONG, QvfsCfgPath);
        return ZR_ENAMETOOLONG;
    }
    QvfsCfg_t *cfg = list_alloc(QvfsCfgPath, QvfsFlgs, QvfsCfgType);
    if (cfg == nullptr) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Out of memory");
        return ZR_ENOMEM;
    }
    // A FIFO or device named as a configuration file would block the open
    // or never end; only regular files are read.
    int rc = QvfsOpenRegular(QvfsCfgPath, QvfsFlgs, &cfg->QvfsHndl);
    if (rc == ZR_EINVAL) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Error(%d) opening '%s': not a regular file", rc, QvfsCfgPath);
        list_free(cfg);
        return rc;
    }
    if (rc != 0) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Error(%d) opening '%s'", rc, QvfsCfgPath);
        list_free(cfg);
        return rc;
    }
    rc = parse_file(cfg, ErrMsg, ErrMsgSz);
    if (rc != 0) {
        list_free(cfg);
        return rc;
    }
    *QvfsCfgOut = cfg;
    return 0;
}

int QvfsCfgClose(QvfsCfg_t **QvfsCfgIn, int SaveChanges, char *ErrMsg, size_t ErrMsgSz)
{
    if (QvfsCfgIn == nullptr || *QvfsCfgIn == nullptr)
        return 0;
    if (SaveChanges == 1) {
        // On a failed save the list stays with the caller, who may retry or
        // close without saving.
        int rc = QvfsCfgSave(*QvfsCfgIn, ErrMsg, ErrMsgSz);
        if (rc != 0)
            return rc;
    }
    QvfsCfg_t *cfg = *QvfsCfgIn;
    *QvfsCfgIn = nullptr;
    list_free(cfg);
    return 0;
}

int QvfsCfgSave(QvfsCfg_t *QvfsCfg, char *ErrMsg, size_t ErrMsgSz)
{
    if (ErrMsg != nullptr && ErrMsgSz > 0)
        ErrMsg[0] = '\0';
    if (QvfsCfg == nullptr)
        return ZR_EINVAL;
    const QvfsCfgType_t type = QvfsCfg->QvfsCfgType;

    std::string text;
    CfgEnt_t *e;
    TAILQ_FOREACH(e, &QvfsCfg->CfgEntHead, CfgEntLink) {
        if (e->QvfsCfgComment != nullptr) {
            if (e->QvfsCfgComment[0] != '#')
                text += "# ";
            text += e->QvfsCfgComment;
            text += '\n';
        }
        std::string line = entry_line(e, type);
        if (line.size() > QVFSCFG_SAVE_LINE_MAX) {
            set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Line is too long '%s'", line.c_str());
            return ZR_E2BIG;
        }
        if (!line.empty()) {
            text += line;
            text += '\n';
        }
    }

    std::string tmp;
    QvfsHndl_t *th = nullptr;
    int rc = open_temp(QvfsCfg->QvfsCfgPath, tmp, &th);
    if (rc != 0) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Error opening %s", tmp.c_str());
        return rc;
    }
    rc = write_all(th, text);
    if (rc != 0) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Error writing to the configuration file (%d)", rc);
    } else if (fsync(th->_QvfsHndl) != 0) {
        rc = errno;
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Error flushing temp configuration file (%d)", rc);
    }
    int crc = QvfsClose(&th);
    if (rc == 0 && crc != 0) {
        rc = crc;
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Error closing temp configuration file (%d)", rc);
    }
    if (rc == 0) {
        rc = QvfsRename(tmp.c_str(), QvfsCfg->QvfsCfgPath);
        if (rc != 0)
            set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Error renaming new copy of cfg file (%d)", rc);
    }
    if (rc != 0) {
        (void)unlink(tmp.c_str());
        return rc;
    }
    sync_parent_dir(QvfsCfg->QvfsCfgPath);

    // The old handle refers to the replaced file.
    int close_rc = QvfsCfg->QvfsHndl != nullptr ? QvfsClose(&QvfsCfg->QvfsHndl) : 0;
    rc = QvfsOpenRegular(QvfsCfg->QvfsCfgPath, QvfsCfg->QvfsFlgs & ~QVFS_FLG_EXCL, &QvfsCfg->QvfsHndl);
    if (rc != 0) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Error reopening new copy of cfg file (%d)", rc);
        return rc;
    }
    if (close_rc != 0) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Error closing configuration file (%d)", close_rc);
        return close_rc;
    }
    return 0;
}

int QvfsCfgEnum(QvfsCfg_t *QvfsCfg, int Index, CfgEnt_t **CfgEntOut)
{
    if (QvfsCfg == nullptr || CfgEntOut == nullptr || Index < 0)
        return ZR_EINVAL;
    CfgEnt_t *e = TAILQ_FIRST(&QvfsCfg->CfgEntHead);
    for (int i = 0; e != nullptr && i < Index; i++)
        e = TAILQ_NEXT(e, CfgEntLink);
    *CfgEntOut = e;
    return e != nullptr ? 0 : ZR_ENOENT;
}

int QvfsCfgNext(QvfsCfg_t *QvfsCfg, CfgEnt_t **CfgEntOut)
{
    if (QvfsCfg == nullptr || CfgEntOut == nullptr)
        return ZR_EINVAL;
    *CfgEntOut = *CfgEntOut == nullptr ? TAILQ_FIRST(&QvfsCfg->CfgEntHead) : TAILQ_NEXT(*CfgEntOut, CfgEntLink);
    return *CfgEntOut != nullptr ? 0 : ZR_ENOENT;
}

int CfgEntCmp(const CfgEnt_t *CfgEnt, const char *QvfsCfgName, char *const *Vals, const char *Comment)
{
    auto same = [](const char *a, const char *b) {
        return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
    };
    if (QvfsCfgName != nullptr && !same(CfgEnt->QvfsCfgName, QvfsCfgName))
        return 1;
    if (Vals != nullptr)
        for (int i = 0; i < QVFSCFG_MAX_VALS; i++)
            if (!same(CfgEnt->QvfsCfgVals[i], Vals[i]))
                return 1;
    if (Comment != nullptr && !same(CfgEnt->QvfsCfgComment, Comment))
        return 1;
    return 0;
}

int QvfsCfgFind(QvfsCfg_t *QvfsCfg, const char *QvfsCfgName, char *const *Vals, const char *Comment,
                CfgEnt_t **CfgEntOut, int *IndexOut)
{
    int index = 0;
    CfgEnt_t *e = nullptr;
    if (QvfsCfg != nullptr) {
        TAILQ_FOREACH(e, &QvfsCfg->CfgEntHead, CfgEntLink) {
            if (CfgEntCmp(e, QvfsCfgName, Vals, Comment) == 0)
                break;
            index++;
        }
    }
    if (CfgEntOut != nullptr)
        *CfgEntOut = e;
    if (IndexOut != nullptr)
        *IndexOut = e != nullptr ? index : -1;
    return e != nullptr ? 0 : ZR_ENOENT;
}

int QvfsCfgInsert(QvfsCfg_t *QvfsCfg, int Index, const char *ValName, const char *const *Vals, const char *Comment,
                  char *ErrMsg, size_t ErrMsgSz)
{
    if (ErrMsg != nullptr && ErrMsgSz > 0)
        ErrMsg[0] = '\0';
    if (QvfsCfg == nullptr)
        return ZR_EINVAL;
    // A line end inside a text would add lines of its own to the file.
    bool eol = has_eol(ValName) || has_eol(Comment);
    for (int i = 0; Vals != nullptr && Vals[i] != nullptr && i <= QVFSCFG_MAX_VALS; i++)
        eol = eol || has_eol(Vals[i]);
    if (eol) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Line end in text to insert into config file");
        return ZR_EINVAL;
    }
    int nvals = 0;
    // One slot beyond the limit, so a 65th value is seen and refused.
    int rc = texts_fit(ValName, Vals, QVFSCFG_MAX_VALS + 1, Comment, &nvals, ErrMsg, ErrMsgSz);
    if (rc != 0)
        return rc;
    CfgEnt_t *e = ent_build(ValName, Vals, nvals, Comment, QVFSCFG_WORKBUFF_SZ);
    if (e == nullptr) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Out of memory");
        return ZR_ENOMEM;
    }
    CfgEnt_t *at = nullptr;
    if (Index >= 0 && QvfsCfgEnum(QvfsCfg, Index, &at) == 0 && at != nullptr)
        TAILQ_INSERT_BEFORE(at, e, CfgEntLink);
    else
        TAILQ_INSERT_TAIL(&QvfsCfg->CfgEntHead, e, CfgEntLink);
    return 0;
}

int QvfsCfgRemove(QvfsCfg_t *QvfsCfg, int Index)
{
    if (QvfsCfg == nullptr || Index < 0)
        return ZR_EINVAL;
    CfgEnt_t *e = nullptr;
    if (QvfsCfgEnum(QvfsCfg, Index, &e) != 0)
        return ZR_ENOENT;
    TAILQ_REMOVE(&QvfsCfg->CfgEntHead, e, CfgEntLink);
    ent_free(e);
    return 0;
}

int QvfsCfgCopy(QvfsCfg_t **QvfsCfgTrg, const QvfsCfg_t *QvfsCfgSrc, char *ErrMsg, size_t ErrMsgSz)
{
    if (ErrMsg != nullptr && ErrMsgSz > 0)
        ErrMsg[0] = '\0';
    if (QvfsCfgTrg == nullptr)
        return ZR_EINVAL;
    *QvfsCfgTrg = nullptr;
    if (QvfsCfgSrc == nullptr)
        return ZR_EINVAL;
    QvfsCfg_t *cfg = list_alloc(QvfsCfgSrc->QvfsCfgPath, QvfsCfgSrc->QvfsFlgs, QvfsCfgSrc->QvfsCfgType);
    if (cfg == nullptr) {
        set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Out of memory");
        return ZR_ENOMEM;
    }
    const CfgEnt_t *s;
    TAILQ_FOREACH(s, &QvfsCfgSrc->CfgEntHead, CfgEntLink) {
        // A copy is built like an insert: same buffer, same limits, and no
        // metadata mark.
        int nvals = 0;
        int rc = texts_fit(s->QvfsCfgName, s->QvfsCfgVals, QVFSCFG_MAX_VALS, s->QvfsCfgComment, &nvals, ErrMsg,
                           ErrMsgSz);
        CfgEnt_t *e = nullptr;
        if (rc == 0) {
            e = ent_build(s->QvfsCfgName, s->QvfsCfgVals, nvals, s->QvfsCfgComment, QVFSCFG_WORKBUFF_SZ);
            if (e == nullptr) {
                rc = ZR_ENOMEM;
                set_msg(ErrMsg, ErrMsgSz, "QVFS Cfg: Out of memory");
            }
        }
        if (rc != 0) {
            list_free(cfg);
            return rc;
        }
        TAILQ_INSERT_TAIL(&cfg->CfgEntHead, e, CfgEntLink);
    }
    *QvfsCfgTrg = cfg;
    return 0;
}

int QvfsCfgCmp(const QvfsCfg_t *QvfsCfgA, const QvfsCfg_t *QvfsCfgB)
{
    if (QvfsCfgA == nullptr && QvfsCfgB == nullptr)
        return 0;
    if (QvfsCfgA == nullptr || QvfsCfgB == nullptr)
        return 1;
    int c = strcmp(QvfsCfgA->QvfsCfgPath, QvfsCfgB->QvfsCfgPath);
    if (c != 0)
        return c;
    if (QvfsCfgA->QvfsCfgType != QvfsCfgB->QvfsCfgType || QvfsCfgA->QvfsFlgs != QvfsCfgB->QvfsFlgs)
        return 1;
    const CfgEnt_t *a = TAILQ_FIRST(&QvfsCfgA->CfgEntHead);
    const CfgEnt_t *b = TAILQ_FIRST(&QvfsCfgB->CfgEntHead);
    for (; a != nullptr && b != nullptr; a = TAILQ_NEXT(a, CfgEntLink), b = TAILQ_NEXT(b, CfgEntLink))
        if (CfgEntCmp(a, b->QvfsCfgName, b->QvfsCfgVals, b->QvfsCfgComment) != 0)
            return 1;
    return (a == nullptr && b == nullptr) ? 0 : 1;
}

int QvfsCfgEntValInsert(CfgEnt_t *CfgEnt, int Index, const char *ValString)
{
    if (CfgEnt == nullptr || ValString == nullptr || has_eol(ValString))
        return ZR_EINVAL;
    int n = ent_nvals(CfgEnt);
    if (n == QVFSCFG_MAX_VALS)
        return ZR_E2BIG;
    if (Index == -1)
        Index = n;
    if (Index < 0 || Index > n)
        return ZR_EINVAL;
    size_t sz = CfgEnt->_WorkBuffSz + strlen(ValString) + 1;
    char *buf = static_cast<char *>(calloc(1, sz));
    if (buf == nullptr)
        return ZR_ENOMEM;
    char *p = buf;
    auto put = [&p](const char *s) {
        size_t len = strlen(s) + 1;
        memcpy(p, s, len);
        char *at = p;
        p += len;
        return at;
    };
    char *vals[QVFSCFG_MAX_VALS] = {};
    char *name = CfgEnt->QvfsCfgName != nullptr ? put(CfgEnt->QvfsCfgName) : nullptr;
    for (int i = 0, j = 0; i <= n; i++) {
        if (i == Index)
            vals[i] = put(ValString);
        else
            vals[i] = put(CfgEnt->QvfsCfgVals[j++]);
    }
    char *comment = CfgEnt->QvfsCfgComment != nullptr ? put(CfgEnt->QvfsCfgComment) : nullptr;
    free(CfgEnt->_WorkBuff);
    CfgEnt->_WorkBuff = buf;
    CfgEnt->_WorkBuffSz = sz;
    CfgEnt->QvfsCfgName = name;
    CfgEnt->QvfsCfgComment = comment;
    memcpy(CfgEnt->QvfsCfgVals, vals, sizeof vals);
    ent_eval_ints(CfgEnt);
    return 0;
}

int QvfsCfgEntValDelete(CfgEnt_t *CfgEnt, int Index)
{
    if (CfgEnt == nullptr || Index < 0 || Index >= QVFSCFG_MAX_VALS)
        return ZR_EINVAL;
    for (int i = Index; i < QVFSCFG_MAX_VALS - 1; i++)
        CfgEnt->QvfsCfgVals[i] = CfgEnt->QvfsCfgVals[i + 1];
    CfgEnt->QvfsCfgVals[QVFSCFG_MAX_VALS - 1] = nullptr;
    ent_eval_ints(CfgEnt);
    return 0;
}

ThreeState_t ThreeStateFmStr(const char *InStr)
{
    if (InStr == nullptr)
        return THREEST_UNKNOWN;
    if (strcasecmp(InStr, "yes") == 0 || strcmp(InStr, "1") == 0)
        return THREEST_YES;
    if (strcasecmp(InStr, "no") == 0 || strcmp(InStr, "0") == 0)
        return THREEST_NO;
    return THREEST_UNKNOWN;
}
