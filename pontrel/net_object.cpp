#include "net_object.h"

CNetObject::CNetObject() {
    m_listenMonitor.Add(&m_listenSocket);
    m_listenMonitor.SetHandler(this);
}

CNetObject::~CNetObject() {
    m_listenMonitor.StopThread(CMonitorSocket::kInfinite);
    m_listenMonitor.RemoveAll();
}

void CNetObject::OnSocketEvent(CSocketEx*, bool, bool, bool) {}

short CNetObject::PollEvents(CSocketEx*) { return POLLIN; }

uint32_t CNetObject::MsUntilCheck(CSocketEx*) { return CMonitorSocket::kInfinite; }
