/*
 * Fills the global branding texts with built-in defaults, then lets an oem.inf file in the OEM
 * directory override four of them. configure_branding matches the first word of each line against
 * keywordTbl and passes the rest to the entry's copy function. ValuesSet becomes 1 only after the
 * file has been read, so without a file each call restores the defaults and looks again.
 */
#include "libutil/zrpanic.h"
#include "libutil/zrlog.h"
#include "libutil/zrfile.h"

#include <cstdio>
#include <cstring>

char BrandName[128];
char BrandAbbrv[128];
char BrandPrompt[128];
char BrandCompany[128];
char BrandBitmap[128];
char BrandIcon[128];
int ValuesSet = 0;

// The file's values keep at most 32 characters although the targets hold 128.
keywordTbl_t keywordTbl[4] = {
    {"BrandName", BrandName, 33, copyKeyVal},
    {"BrandAbbrv", BrandAbbrv, 33, copyKeyVal},
    {"BrandPrompt", BrandPrompt, 33, copyKeyVal},
    {"BrandCompanyAbbreviation", BrandCompany, 33, copyKeyVal},
};

void copyKeyVal(int keyword, const char *keyval, char *buf, int buflen)
{
    if (buf == nullptr || buflen <= 0)
        return;
    // strncpy writes no terminator when keyval has buflen or more characters, so the last byte is
    // set separately; a buflen of 33 keeps 32 characters.
    strncpy(buf, keyval, (size_t)buflen);
    buf[buflen - 1] = '\0';
}

static void set_default(char *field, const char *value)
{
    memset(field, 0, 128);
    ZrSnprintf(field, 128, "%s", value);
}

void configure_branding(void)
{
    if (ValuesSet == 1)
        return;
    const char *oem = GetZrfsOemDir();
    set_default(BrandName, "Quelvorn");
    set_default(BrandAbbrv, "QVFS");
    set_default(BrandPrompt, "qvadmin");
    set_default(BrandCompany, "Halbrek");
    memset(BrandBitmap, 0, sizeof BrandBitmap);
    memset(BrandIcon, 0, sizeof BrandIcon);
    ZrSnprintf(BrandIcon, sizeof BrandIcon, "%s/icon.ico", oem);

    char path[256];
    if (ZrSnprintf(path, sizeof path, "%s/oem.inf", oem) >= (int)sizeof path)
        return; // a cut path would name some other file
    // Anything but a regular file counts as no file (a FIFO would block).
    FILE *fp = FopenRegular(path, nullptr);
    if (fp == nullptr)
        return;
    char buf[256];
    while (fgets(buf, sizeof buf, fp) != nullptr) {
        // The keyword is the first token, wherever the line's blanks put it.
        const char *line = buf + strspn(buf, " \t");
        size_t kw = strcspn(line, " \t\r\n");
        char sep = line[kw];
        if (kw > 0 && (sep == ' ' || sep == '\t')) {
            // Just one separator is skipped; further blanks belong to the value. For "BrandPrompt
            // adm", kw is 11 and the value is "adm".
            const char *val = line + kw + 1;
            size_t vlen = strcspn(val, "\r\n");
            if (vlen > 0) {
                char value[256];
                // fgets stores at most 255 characters, so the value and its terminator fit in 256
                // bytes.
                memcpy(value, val, vlen);
                value[vlen] = '\0';
                for (int i = 0; i < 4; i++) {
                    // The length test rejects mere prefixes: "Brand" would otherwise match
                    // BrandName. When a keyword is repeated, the last line wins.
                    if (strlen(keywordTbl[i].keyword) == kw &&
                        strncmp(line, keywordTbl[i].keyword, kw) == 0) {
                        keywordTbl[i].func(i, value, keywordTbl[i].buf, keywordTbl[i].buflen);
                        break;
                    }
                }
            }
        }
    }
    fclose(fp);
    ValuesSet = 1;
}
