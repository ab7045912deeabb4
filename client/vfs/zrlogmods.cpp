// The trace modules of the kernel client. Registration order fixes each
// module's bit in the masks of the trace control requests, so the two tables
// below must keep their order.
#include "client/vfs/debuglog.h"

#define ZRLOGMOD(n) ModuleLogInfo_t n##_log = {#n, 0}

ZRLOGMOD(proxy_clnt); ZRLOGMOD(zrdir); ZRLOGMOD(zrdisk); ZRLOGMOD(zrnc); ZRLOGMOD(zrpath);
ZRLOGMOD(portmap); ZRLOGMOD(zrsock); ZRLOGMOD(zrsubr); ZRLOGMOD(dmigfs); ZRLOGMOD(dmig);
ZRLOGMOD(dmon); ZRLOGMOD(extapi); ZRLOGMOD(extent); ZRLOGMOD(fsmat); ZRLOGMOD(fsmcom);
ZRLOGMOD(fsmdmig); ZRLOGMOD(fsmproxy); ZRLOGMOD(fsmrtio); ZRLOGMOD(fsmtoken); ZRLOGMOD(fsmvfs);
ZRLOGMOD(fsmvnops); ZRLOGMOD(memalloc); ZRLOGMOD(proxy_con); ZRLOGMOD(quotas); ZRLOGMOD(recon);
ZRLOGMOD(rtio); ZRLOGMOD(rwbuf); ZRLOGMOD(rwproxy); ZRLOGMOD(rwlock); ZRLOGMOD(rw);
ZRLOGMOD(security); ZRLOGMOD(slidingbucket); ZRLOGMOD(sockinput); ZRLOGMOD(proxy_srv);
ZRLOGMOD(proxy_subr); ZRLOGMOD(vfsops); ZRLOGMOD(vnops); ZRLOGMOD(hamon); ZRLOGMOD(md_hamon);
ZRLOGMOD(perf); ZRLOGMOD(zrrefcnt);
ZRLOGMOD(md_zrdir); ZRLOGMOD(md_zrsock); ZRLOGMOD(md_zrsubr); ZRLOGMOD(md_dmon); ZRLOGMOD(md_fsmcom);
ZRLOGMOD(md_memalloc); ZRLOGMOD(md_rwlock); ZRLOGMOD(md_rw); ZRLOGMOD(md_rwproxy);
ZRLOGMOD(md_socksubr); ZRLOGMOD(md_vfsops); ZRLOGMOD(md_vnops); ZRLOGMOD(sh_zrsubr);
ZRLOGMOD(sh_fsmcom); ZRLOGMOD(sh_sockinput); ZRLOGMOD(sh_vnops);

ModuleLogInfo_t *const ZrCoreLogModules[41] = {
    &proxy_clnt_log, &zrdir_log, &zrdisk_log, &zrnc_log, &zrpath_log, &portmap_log, &zrsock_log,
    &zrsubr_log, &dmigfs_log, &dmig_log, &dmon_log, &extapi_log, &extent_log, &fsmat_log,
    &fsmcom_log, &fsmdmig_log, &fsmproxy_log, &fsmrtio_log, &fsmtoken_log, &fsmvfs_log,
    &fsmvnops_log, &memalloc_log, &proxy_con_log, &quotas_log, &recon_log, &rtio_log, &rwbuf_log,
    &rwproxy_log, &rwlock_log, &rw_log, &security_log, &slidingbucket_log, &sockinput_log,
    &proxy_srv_log, &proxy_subr_log, &vfsops_log, &vnops_log, &hamon_log, &md_hamon_log, &perf_log,
    &zrrefcnt_log,
};

ModuleLogInfo_t *const ZrPlatformLogModules[16] = {
    &md_zrdir_log, &md_zrsock_log, &md_zrsubr_log, &md_dmon_log, &md_fsmcom_log, &md_memalloc_log,
    &md_rwlock_log, &md_rw_log, &md_rwproxy_log, &md_socksubr_log, &md_vfsops_log, &md_vnops_log,
    &sh_zrsubr_log, &sh_fsmcom_log, &sh_sockinput_log, &sh_vnops_log,
};

// Registration happens only at module start, where every allocation may
// sleep and so cannot fail; a duplicate is a start-up ordering fault.
void AddLogModules(void)
{
    for (ModuleLogInfo_t *m : ZrCoreLogModules)
        (void)AddLogModule(m);
}

void RemoveLogModules(void)
{
    for (ModuleLogInfo_t *m : ZrCoreLogModules)
        (void)RemoveLogModule(m);
}

void LinuxAddModules(void)
{
    for (ModuleLogInfo_t *m : ZrPlatformLogModules)
        (void)AddLogModule(m);
}

void LinuxRemoveModules(void)
{
    for (ModuleLogInfo_t *m : ZrPlatformLogModules)
        (void)RemoveLogModule(m);
}
