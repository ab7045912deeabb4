%{
// Grammar of the ASCII configuration format. Every statement gets a context
// of its own line before its setter runs; a statement that cannot be read is
// reported, its offending token dropped, and reading goes on with the next.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgascii.h"
#include "libconfig/cfgascii_int.h"

// The parser's stack: 200 entries, doubled as needed up to 10000. The list of
// statements is right-recursive, so each statement holds an entry until the end.
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

static void cfg_yyerror(const char *msg) { ascii_syntax_error(msg); }
%}

%define api.prefix {cfg_yy}
%code requires {
#include "libconfig/cfgascii_int.h"
}
%union {
    ascii_number num;
    char *str;
    ascii_kw kw;
    int value;
}
%destructor { cfg_free($$); } <str>

%token START 258
%token <num> NUMBER 259
%token <str> NAME 260
%token <str> PATH 261
%token <kw> LBRACKET 262
%token <kw> RBRACKET 263
%token <kw> K_AttrTokenSize 264
%token <kw> K_InodeExpandMin 265
%token <kw> K_InodeExpandInc 266
%token <kw> K_InodeExpandMax 267
%token <kw> K_PerfectFitSize 268
%token <kw> K_InodeStripeWidth 269
%token <kw> K_MaxMBPerClientReserve 270
%token <kw> K_ReservedSpace 271
%token <kw> K_TrimOnClose 272
%token <kw> K_InodeDeleteMax 273
%token <kw> K_StaticInodes 274
%token <kw> K_Debug 275
%token <kw> K_ForceStripeAlignment 276
%token <kw> K_StripeAlignSize 277
%token <kw> K_DataMigration 278
%token <kw> K_DataMigrationThreadPoolSize 279
%token <kw> K_RestoreJournal 280
%token <kw> K_RestoreJournalDir 281
%token <kw> K_RestoreJournalMaxMB 282
%token <kw> K_RestoreJournalMaxHours 283
%token <kw> K_EventFiles 284
%token <kw> K_EventFileDir 285
%token <kw> K_BufferCacheSize 286
%token <kw> K_BufferPoolSize 288
%token <kw> K_ZrRootDir 289
%token <kw> K_DirCacheSize 290
%token <kw> K_DirFDCacheSize 291
%token <kw> K_DirWarp 292
%token <kw> K_ForcePerfectFit 293
%token <kw> K_FsBlockSize 294
%token <kw> K_ABMFreeLimit 295
%token <kw> K_AffinityPreference 296
%token <kw> K_Extension 297
%token <kw> K_GlobalSuperUser 298
%token <kw> K_InodeCacheSize 299
%token <kw> K_IoHangLimitSecs 300
%token <kw> K_OnPanicAction 301
%token <kw> K_OpHangLimitSecs 302
%token <kw> K_MaintenanceMode 303
%token <kw> K_MaxConnections 304
%token <kw> K_MaxLogSize 305
%token <kw> K_MaxLogs 306
%token <kw> K_MBufSize 307
%token <kw> K_MBufs 308
%token <kw> K_SectorSize 309
%token <kw> K_ThreadPoolSize 310
%token <kw> K_DiskType 311
%token <kw> K_AutoAffinity 312
%token <kw> K_NoAffinity 313
%token <kw> K_Disk 314
%token <kw> K_StripeGroup 315
%token <kw> K_Sectors 316
%token <kw> K_Status 317
%token <kw> K_Type 318
%token <kw> K_DeviceName 319
%token <kw> K_Regular 320
%token <kw> K_Affinity 321
%token <kw> K_BWMFields 322
%token <kw> K_Exclusive 323
%token <kw> K_Metadata 324
%token <kw> K_Journal 325
%token <kw> K_JournalSize 326
%token <kw> K_JournalIcBufSize 327
%token <kw> K_JournalIcBufNum 328
%token <kw> K_Yes 329
%token <kw> K_No 330
%token <kw> K_Node 331
%token <kw> K_StripeBreadth 332
%token <kw> K_StripeClusters 333
%token <kw> K_Read 334
%token <kw> K_Write 335
%token <kw> K_Enabled 336
%token <kw> K_Disabled 337
%token <kw> K_AllocationStrategy 338
%token <kw> K_Balance 339
%token <kw> K_Fill 340
%token <kw> K_Round 341
%token <kw> K_MultiPathMethod 342
%token <kw> K_Static 343
%token <kw> K_Sticky 344
%token <kw> K_Rotate 345
%token <kw> K_MpBalance 346
%token <kw> K_Cycle 347
%token <kw> K_WindowsSecurity 348
%token <kw> K_GlobalShareMode 349
%token <kw> K_UseActiveDirectorySFU 350
%token <kw> K_EnforceACLs 351
%token <kw> K_EnableVistrel 352
%token <kw> K_VistrelUseProxy 353
%token <kw> K_VistrelSearchLevel 354
%token <kw> K_FsSearch 355
%token <kw> K_ReadWrite 356
%token <kw> K_CaseInsensitive 357
%token <kw> K_NamedStreams 358
%token <kw> K_Quotas 359
%token <kw> K_QuotaHistoryDays 360
%token <kw> K_ReaddirForcedVersion 361
%token <kw> K_Rtmb 362
%token <kw> K_Rtios 363
%token <kw> K_RtiosReserve 364
%token <kw> K_RtmbReserve 365
%token <kw> K_RtTokenTimeout 366
%token <kw> K_FileLocks 367
%token <kw> K_BrlResyncTimeout 368
%token <kw> K_FSMRealtime 369
%token <kw> K_FSMMemlock 370
%token <kw> K_UnixNobodyUidOnWindows 371
%token <kw> K_UnixNobodyGidOnWindows 372
%token <kw> K_UnixIdFabricationOnWindows 373
%token <kw> K_UnixFileCreationModeOnWindows 374
%token <kw> K_UnixDirectoryCreationModeOnWindows 375
%token <kw> K_FsCapacityThreshold 379
%token <kw> K_ExtentCountThreshold 380
%token <kw> K_AllocSessionReservation 381
%token <kw> K_AllocSessionReservationSize 382
%token <kw> K_HaFsType 385
%token <kw> K_HaShared 386
%token <kw> K_HaManaged 387
%token <kw> K_HaUnmanaged 388
%token <kw> K_HaUnmonitored 389
%token <kw> K_RemoteNotification 390
%token <kw> K_RenameTracking 394
%token <kw> K_UseL2BufferCache 395
%token <kw> K_OriginalName 396
%token <kw> K_Up 397
%token <kw> K_Down 398
%token <kw> K_Blocklets 399
%token UNTERMINATED 400

%type <kw> yn_key num_key path_key rt_key
%type <value> yesno strategy hatype vlevel updown enabled mpmethod

%%

file: START statements ;

statements: statement statements
          | statement
          ;

statement: yn_key yesno                         { ascii_global_flag($1.token, $1.line, $2); }
         | num_key NUMBER                       { ascii_global_number($1.token, $1.line, $2); }
         | path_key PATH                        { ascii_global_path($1.token, $1.line, $2); }
         | K_AllocationStrategy strategy        { ascii_global_choice($1.token, $1.line, $2); }
         | K_HaFsType hatype                    { ascii_global_choice($1.token, $1.line, $2); }
         | K_VistrelSearchLevel vlevel          { ascii_global_choice($1.token, $1.line, $2); }
         | LBRACKET K_DiskType NAME RBRACKET    { ascii_header(SECTION_DISKTYPE, $1.line, $3); }
         | LBRACKET K_AutoAffinity NAME RBRACKET { ascii_header(SECTION_AUTOAFFINITY, $1.line, $3); }
         | LBRACKET K_NoAffinity RBRACKET       { ascii_header(SECTION_NOAFFINITY, $1.line, nullptr); }
         | LBRACKET K_Disk NAME RBRACKET        { ascii_header(SECTION_DISK, $1.line, $3); }
         | LBRACKET K_StripeGroup NAME RBRACKET { ascii_header(SECTION_STRIPEGROUP, $1.line, $3); }
         | K_Sectors NUMBER                     { ascii_section_number($1.token, $1.line, $2); }
         | K_SectorSize NUMBER                  { ascii_section_number($1.token, $1.line, $2); }
         | K_StripeBreadth NUMBER               { ascii_section_number($1.token, $1.line, $2); }
         | K_StripeClusters NUMBER              { ascii_section_number($1.token, $1.line, $2); }
         | K_BWMFields NUMBER                   { ascii_section_number($1.token, $1.line, $2); }
         | rt_key NUMBER                        { ascii_section_number($1.token, $1.line, $2); }
         | K_Extension NAME                     { ascii_section_text($1.token, $1.line, $2); }
         | K_Extension                          { ascii_section_text($1.token, $1.line, nullptr); }
         | K_Type NAME                          { ascii_section_text($1.token, $1.line, $2); }
         | K_Type K_Regular                     { ascii_statement($1.line, 0); }
         | K_DeviceName NAME                    { ascii_section_text($1.token, $1.line, $2); }
         | K_Affinity NAME                      { ascii_section_text($1.token, $1.line, $2); }
         | K_OriginalName NAME                  { ascii_section_text($1.token, $1.line, $2); }
         | K_Node NAME NUMBER                   { ascii_node($1.line, $2, $3); }
         | K_Status updown                      { ascii_section_flag($1.token, $1.line, $2); }
         | K_Exclusive yesno                    { ascii_section_flag($1.token, $1.line, $2); }
         | K_Metadata yesno                     { ascii_section_flag($1.token, $1.line, $2); }
         | K_Journal yesno                      { ascii_section_flag($1.token, $1.line, $2); }
         | K_Read enabled                       { ascii_section_flag($1.token, $1.line, $2); }
         | K_Write enabled                      { ascii_section_flag($1.token, $1.line, $2); }
         | K_MultiPathMethod mpmethod           { ascii_section_flag($1.token, $1.line, $2); }
         | error                                {
                                                    // The offending token goes; its text with it.
                                                    if (yychar == NAME || yychar == PATH)
                                                        cfg_free(yylval.str);
                                                    yyerrok;
                                                    yyclearin;
                                                }
         ;

yn_key: 
K_ReservedSpace      | K_ForceStripeAlignment      | K_DataMigration      | K_RestoreJournal      | K_EventFiles      | K_DirWarp      | K_ForcePerfectFit      | K_ABMFreeLimit      | K_AffinityPreference      | K_GlobalSuperUser      | K_MaintenanceMode      | K_WindowsSecurity      | K_GlobalShareMode      | K_UseActiveDirectorySFU      | K_EnforceACLs      | K_EnableVistrel      | K_VistrelUseProxy      | K_CaseInsensitive      | K_NamedStreams      | K_Quotas      | K_FileLocks      | K_FSMRealtime      | K_FSMMemlock      | K_UnixIdFabricationOnWindows      | K_AllocSessionReservation      | K_RemoteNotification      | K_RenameTracking      | K_UseL2BufferCache      | K_Blocklets ;
num_key: 
K_AttrTokenSize       | K_InodeExpandMin       | K_InodeExpandInc       | K_InodeExpandMax       | K_PerfectFitSize       | K_InodeStripeWidth       | K_MaxMBPerClientReserve       | K_TrimOnClose       | K_InodeDeleteMax       | K_StaticInodes       | K_Debug       | K_StripeAlignSize       | K_DataMigrationThreadPoolSize       | K_RestoreJournalMaxMB       | K_RestoreJournalMaxHours       | K_BufferCacheSize       | K_BufferPoolSize       | K_DirCacheSize       | K_DirFDCacheSize       | K_FsBlockSize       | K_InodeCacheSize       | K_IoHangLimitSecs       | K_OpHangLimitSecs       | K_MaxConnections       | K_MaxLogSize       | K_MaxLogs       | K_MBufSize       | K_MBufs       | K_ThreadPoolSize       | K_JournalSize       | K_JournalIcBufSize       | K_JournalIcBufNum       | K_QuotaHistoryDays       | K_ReaddirForcedVersion       | K_BrlResyncTimeout       | K_UnixNobodyUidOnWindows       | K_UnixNobodyGidOnWindows       | K_UnixFileCreationModeOnWindows       | K_UnixDirectoryCreationModeOnWindows       | K_FsCapacityThreshold       | K_ExtentCountThreshold       | K_AllocSessionReservationSize ;
path_key: K_RestoreJournalDir | K_EventFileDir | K_ZrRootDir | K_OnPanicAction ;
rt_key: K_Rtmb | K_Rtios | K_RtiosReserve | K_RtmbReserve | K_RtTokenTimeout ;

yesno: K_Yes { $$ = 1; } | K_No { $$ = 0; } ;
/* A missing or unknown strategy is reported by the statement's action. */
strategy: K_Round { $$ = 1; } | K_Fill { $$ = 2; } | K_Balance { $$ = 3; }
        | NAME { cfg_free($1); $$ = -1; } | PATH { cfg_free($1); $$ = -1; } | NUMBER { $$ = -1; }
        | %empty { $$ = -1; }
        ;
hatype: K_HaUnmonitored { $$ = 0; } | K_HaShared { $$ = 1; } | K_HaManaged { $$ = 2; } | K_HaUnmanaged { $$ = 3; } ;
vlevel: K_FsSearch { $$ = 1; } | K_ReadWrite { $$ = 3; } ;
updown: K_Up { $$ = 1; } | K_Down { $$ = 0; } ;
enabled: K_Enabled { $$ = 1; } | K_Disabled { $$ = 0; } ;
mpmethod: K_Rotate { $$ = 0; } | K_Static { $$ = 1; } | K_Sticky { $$ = 2; } | K_MpBalance { $$ = 3; } | K_Cycle { $$ = 4; } ;

%%
