// The global P2P service operations used by the session manager and the media
// relays: thin wrappers over one GatewayService that lives for the whole run.
#include "p2psvc/p2p_service.h"

#include "p2psvc/gateway_service.h"
#include "p2psvc/result_codes.h"
#include "p2psvc/wire_frame.h"

#include <memory>

namespace {

// Created on first use and never destroyed: the session manager's detached
// threads may still call in while the process exits.
p2psvc::GatewayService &service()
{
    // The function-local static is built once, even when several threads call in together; the
    // object is never deleted, so no destructor runs at exit.
    static p2psvc::GatewayService *const instance = std::make_unique<p2psvc::GatewayService>().release();
    return *instance;
}

} // namespace

// The value is passed on unchecked; GatewayService decides what to do with it.
void IOTC_Set_Max_Session_Number(int max_sessions)
{
    service().set_max_sessions(max_sessions);
}

// Only stores the callback and its argument, so the result is kOk whatever is passed.
int P2PTunnelServer_GetStatus(P2PTunnelStatusCallback status_cb, void *user_arg)
{
    service().set_status_callback(status_cb, user_arg);
    return p2psvc::kOk;
}

unsigned int P2PTunnel_Version()
{
    return p2psvc::kTunnelVersion;
}

// Returns the same number as P2PTunnel_Version.
unsigned int RDT_GetRDTApiVer()
{
    return p2psvc::kTunnelVersion;
}

int P2PTunnelServerInitialize(int max_connections)
{
    // The settings file is read on every call, before initialize can report that the service is
    // already running.
    return service().initialize(max_connections, p2psvc::load_service_settings());
}

int P2PTunnelServer_GetSessionInfo(P2PTunnelSessionInfoCallback info_cb, void *user_arg)
{
    service().set_info_callback(info_cb, user_arg);
    return p2psvc::kOk;
}

int P2PTunnelServer_Start(const char *uid)
{
    return service().start(uid);
}

int P2PTunnel_SetBufSize(int sid, int bytes)
{
    return service().set_buf_size(sid, bytes);
}

int IOTC_Session_Check(int sid, IOTCSessionCheckInfo *record)
{
    return service().session_check(sid, record);
}

int IOTC_Session_Channel_ON(int sid, int ch)
{
    return service().channel_on(sid, ch);
}

int IOTC_Session_Channel_OFF(int sid, int ch)
{
    return service().channel_off(sid, ch);
}

int IOTC_Session_Read(int sid, char *buf, int max, unsigned int timeout_ms, int ch)
{
    return service().read(sid, buf, max, timeout_ms, ch);
}

int IOTC_Session_Read_Batch(int sid, IOTCReadSlot *slots, int n, unsigned int timeout_ms, int ch)
{
    return service().read_batch(sid, slots, n, timeout_ms, ch);
}

// The last argument of write selects the reliable, queued path; false sends the packet unreliably.
int IOTC_Session_Write(int sid, const char *buf, int len, int ch)
{
    return service().write(sid, buf, len, ch, false);
}

int IOTC_Session_Write_Batch(int sid, const IOTCPacket *pkts, int n, int ch)
{
    return service().write_batch(sid, pkts, n, ch);
}

int IOTC_Session_Write_Reliable_NB(int sid, const char *buf, int len, int ch)
{
    // Shares write with IOTC_Session_Write; true selects the reliable, queued path and its own
    // size limit and result codes.
    return service().write(sid, buf, len, ch, true);
}

int P2PTunnelServer_Disconnect(int sid)
{
    // Ends the session through the same service object the other calls use.
    return service().disconnect(sid);
}
