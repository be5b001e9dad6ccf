// The application manager: delivery by receiving process id (in-process mailboxes, or the bus
// with BUS_URL), mailboxes, and the registry of task managers.
#include <condition_variable>
#include <deque>
#include <limits>

#include "bus_internal.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr_appmgr.h"
#include "message_envelope.h"

using ovix_bus::detail::Bus;

struct OvixAppMgr::Queue : ovix_bus::detail::MailboxPort {
  mutable std::mutex lock;
  std::condition_variable ready;
  std::deque<ovix_bus::detail::MailboxEntry> messages;
  std::size_t bound = std::numeric_limits<std::size_t>::max();  // what the bus may leave unread
  bool closed = false;
  int waiting = 0;  // readers blocked in Pop: only they need a wake-up

  bool offer(ovix_bus::detail::MailboxEntry& entry) override {
    bool wake = false;
    {
      std::lock_guard<std::mutex> g(lock);
      if (closed || messages.size() >= bound) return false;
      messages.push_back(std::move(entry));
      wake = waiting > 0;
    }
    if (wake) ready.notify_one();
    return true;
  }
  std::size_t pending() const override {
    std::lock_guard<std::mutex> g(lock);
    return messages.size();
  }
};

OvixAppMgr::OvixAppMgr() = default;
OvixAppMgr::~OvixAppMgr() = default;

OvixAppMgr* OvixAppMgr::Instance() {
  // Never destroyed: senders on other threads may still run while the process exits.
  static OvixAppMgr* const instance = new OvixAppMgr();
  return instance;
}

bool OvixAppMgr::deliver(CmdMSG* msg) {
  std::unique_ptr<CmdMSG> owned(msg);
  if (!owned) return false;
  auto& env = ovix_taskmgr::envelopeOf(msg);
  if (env.origin == OVIX_ORIGIN_UNKNOWN) env.origin = OVIX_ORIGIN_SERVER;
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_mailboxes.find(msg->dstProcId);
    if (it == m_mailboxes.end()) {
      ++m_undelivered;
      return false;  // freed by `owned`
    }
    queue = it->second;
  }
  ovix_bus::detail::MailboxEntry entry(std::move(owned));
  return queue->offer(entry);  // a mailbox closing meanwhile: freed with `entry`
}

void OvixAppMgr::OvixSendAsynMsgToMDP(CmdMSG* msg) {
  if (Bus* bus = Bus::instance()) {
    bus->sendAsync(msg);
    return;
  }
  deliver(msg);
}

int OvixAppMgr::OvixOutSendMsg(CmdMSG* msg, unsigned char /*route*/) {
  if (Bus* bus = Bus::instance()) return bus->outSend(msg);
  return deliver(msg) ? 1 : 0;
}

std::size_t OvixAppMgr::UndeliveredCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_undelivered;
}

OvixTaskMgr* OvixAppMgr::CreateTaskMgr(unsigned char id, const std::string& name) {
  std::lock_guard<std::mutex> g(m_lock);
  auto& slot = m_taskMgrs[id];
  // A halted task manager still holds its id, so creation fails until RemoveTaskMgr has erased the
  // entry.
  if (slot) return nullptr;
  slot = std::make_unique<OvixTaskMgr>(id, name);
  return slot.get();
}

int OvixAppMgr::HaltTaskMgr(unsigned char id) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_taskMgrs.find(id);
  if (it == m_taskMgrs.end() || it->second->m_halted) return 0;
  it->second->m_halted = true;
  return 1;
}

void OvixAppMgr::RemoveTaskMgr(unsigned char id) {
  // Declared before the lock guard and so destroyed after it: the task manager's destructor runs
  // with m_lock already released.
  std::unique_ptr<OvixTaskMgr> gone;
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_taskMgrs.find(id);
  if (it == m_taskMgrs.end()) return;
  gone = std::move(it->second);
  m_taskMgrs.erase(it);
}

OvixTaskMgr* OvixAppMgr::FindTaskMgrByID(unsigned char id) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_taskMgrs.find(id);
  return it != m_taskMgrs.end() && !it->second->m_halted ? it->second.get() : nullptr;
}

OvixTaskMgr* OvixAppMgr::FindHaltTaskMgrByID(unsigned char id) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_taskMgrs.find(id);
  return it != m_taskMgrs.end() && it->second->m_halted ? it->second.get() : nullptr;
}

int OvixAppMgr::TMRerunTaskMgr(OvixTaskMgr* mgr) {
  if (mgr == nullptr) return 0;
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_taskMgrs.find(mgr->m_id);
  // The object must be the one registered under its id and must be halted, so a second rerun
  // returns 0 and leaves the run count alone.
  if (it == m_taskMgrs.end() || it->second.get() != mgr || !mgr->m_halted) return 0;
  mgr->m_halted = false;
  ++mgr->m_runCount;
  return 1;
}

OvixMailbox::OvixMailbox(unsigned short procId) : m_procId(procId) {
  OvixAppMgr* mgr = OvixAppMgr::Instance();
  {
    std::lock_guard<std::mutex> g(mgr->m_lock);
    auto& slot = mgr->m_mailboxes[procId];
    if (slot) return;  // held by another mailbox: this one stays closed
    slot = std::make_shared<OvixAppMgr::Queue>();
    m_queue = slot;
  }
  ovix_taskmgr::adoptProcIdOfMailbox(procId);
  if (Bus* bus = Bus::instance()) {
    m_queue->bound = bus->settings().receiveQueueMax;
    m_binding = bus->bind(procId, m_queue);
  }
}

OvixMailbox::~OvixMailbox() {
  if (!m_queue) return;
  if (m_binding) Bus::instance()->unbind(m_binding);
  OvixAppMgr* mgr = OvixAppMgr::Instance();
  {
    std::lock_guard<std::mutex> g(mgr->m_lock);
    mgr->m_mailboxes.erase(m_procId);
  }
  // A sender that found the queue before the erase may still push; the last owner frees it.
  // Durable messages freed unread here go back to their stream for another delivery.
  std::deque<ovix_bus::detail::MailboxEntry> left;
  {
    std::lock_guard<std::mutex> g(m_queue->lock);
    m_queue->closed = true;
    left.swap(m_queue->messages);
  }
}

std::unique_ptr<CmdMSG> OvixMailbox::Pop(std::chrono::milliseconds timeout) {
  if (!m_queue) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::unique_lock<std::mutex> g(m_queue->lock);
    ++m_queue->waiting;
    const bool any = m_queue->ready.wait_until(g, deadline, [this] { return !m_queue->messages.empty(); });
    --m_queue->waiting;
    if (!any) return nullptr;
    ovix_bus::detail::MailboxEntry entry = std::move(m_queue->messages.front());
    m_queue->messages.pop_front();
    g.unlock();
    std::unique_ptr<CmdMSG> msg = entry.raw != nullptr ? Bus::instance()->materialize(entry.raw) : std::move(entry.msg);
    if (!msg) continue;  // counted and logged by the bus
    auto& env = ovix_taskmgr::envelopeOf(msg.get());
    if (env.delivery) env.delivery->handed();  // acknowledged once the receiver frees it
    return msg;
  }
}

std::size_t OvixMailbox::Pending() const {
  if (!m_queue) return 0;
  std::lock_guard<std::mutex> g(m_queue->lock);
  return m_queue->messages.size();
}
