/* Build information stamped into every binary that links the administration
 * library: release, revision, branch, work area and build date. The values
 * are written by the build (buildinfo.c.in); they are read-only data. */
#ifndef QVBUILDINFO_H
#define QVBUILDINFO_H

#if defined(__GNUC__)
#define QVBUILDINFO_API __attribute__((visibility("default")))
#else
#define QVBUILDINFO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

QVBUILDINFO_API extern const char BuildInfoRelease[];      /* "major.minor.release" */
QVBUILDINFO_API extern const int BuildInfoReleaseMajor;
QVBUILDINFO_API extern const int BuildInfoReleaseMinor;
QVBUILDINFO_API extern const int BuildInfoReleaseRel;
QVBUILDINFO_API extern const int BuildInfoRevision;
QVBUILDINFO_API extern const char BuildInfoRevisionFull[]; /* BuildInfoRevision as text */
QVBUILDINFO_API extern const char BuildInfoBranch[];
QVBUILDINFO_API extern const char BuildInfoWorkArea[];
QVBUILDINFO_API extern const int BuildInfoDateYMD;         /* YYYYMMDD */
QVBUILDINFO_API extern const int BuildInfoDateYear;        /* two digits */
QVBUILDINFO_API extern const char BuildInfoDateYearFullStr[];
QVBUILDINFO_API extern const char BuildInfoDateStr[];      /* "MM/DD/YY hh:mm AM|PM zone" */
QVBUILDINFO_API extern const char BuildInfoId[];           /* one character */

#ifdef __cplusplus
}
#endif

#endif
