// Task-manager services: the application manager, its in-process delivery queue and its
// registry of task managers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fm_trapfaultapi/platform/export.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr_message.h"

// One task manager of the process, known by its 8-bit identifier. Owned by the application
// manager; a pointer stays valid until OvixAppMgr::RemoveTaskMgr of its identifier.
class OVIX_API OvixTaskMgr {
public:
  unsigned char GetID() const { return m_id; }
  const std::string& GetName() const { return m_name; }
  bool IsHalted() const { return m_halted.load(); }
  // How many times it was started: 1 when made, one more for each rerun.
  unsigned int GetRunCount() const { return m_runCount.load(); }

  OvixTaskMgr(unsigned char id, const std::string& name) : m_id(id), m_name(name) {}
  OvixTaskMgr(const OvixTaskMgr&) = delete;
  OvixTaskMgr& operator=(const OvixTaskMgr&) = delete;

private:
  friend class OvixAppMgr;
  const unsigned char m_id;
  const std::string m_name;
  std::atomic<bool> m_halted{false};        // changed under the application manager's lock
  std::atomic<unsigned int> m_runCount{1};
};

class OvixMailbox;
namespace ovix_bus::detail {
class Binding;
}

// The process's application manager. Every operation may be called from any thread.
class OVIX_API OvixAppMgr {
public:
  static OvixAppMgr* Instance();

  // Takes ownership of `msg` and queues it for the mailbox of msg->dstProcId. A message of
  // unknown origin is marked as sent by a server process. A message that no mailbox receives
  // is freed and counted (UndeliveredCount). Null is ignored.
  // With BUS_URL in the settings, the message goes over the bus instead, to the process it names
  // wherever that runs (routes and subjects: ovixtaskmgr_bus.h); what cannot be handed over is
  // dropped, counted by reason (ovix_bus::busCounters) and logged.
  void OvixSendAsynMsgToMDP(CmdMSG* msg);
  // Like OvixSendAsynMsgToMDP, with a result: 1 when queued, 0 when `msg` is null or no mailbox
  // receives its destination. The manager owns the message in both cases. `route` names the
  // output route of the sender; this manager has one and accepts any value.
  // Over the bus: 1 once the receiving process (core NATS) or its stream (BUS_DURABLE=on) took
  // it, or it waits for an unreachable bus; 0 when no process receives it, it was refused, it
  // is too large, no answer came within BUS_SEND_TIMEOUT_MS, or the waiting queue is full.
  int OvixOutSendMsg(CmdMSG* msg, unsigned char route);
  // Messages freed because no mailbox received them, since the process started (in-process
  // delivery only).
  std::size_t UndeliveredCount() const;

  // Makes a running task manager; null when `id` is taken.
  OvixTaskMgr* CreateTaskMgr(unsigned char id, const std::string& name);
  // Halts the running task manager `id`; 1 when done, 0 when none runs under it.
  int HaltTaskMgr(unsigned char id);
  // Destroys task manager `id`, running or halted; pointers to it become invalid.
  void RemoveTaskMgr(unsigned char id);
  // The running (or halted) task manager `id`; null when none.
  OvixTaskMgr* FindTaskMgrByID(unsigned char id);
  OvixTaskMgr* FindHaltTaskMgrByID(unsigned char id);
  // Runs a halted task manager again; 1 when done, 0 when `mgr` is not a halted one of ours.
  int TMRerunTaskMgr(OvixTaskMgr* mgr);

  OvixAppMgr(const OvixAppMgr&) = delete;
  OvixAppMgr& operator=(const OvixAppMgr&) = delete;

private:
  friend class OvixMailbox;
  struct Queue;
  OvixAppMgr();
  ~OvixAppMgr();
  bool deliver(CmdMSG* msg);

  mutable std::mutex m_lock;
  std::map<unsigned short, std::shared_ptr<Queue>> m_mailboxes;  // by receiving process id
  std::map<unsigned char, std::unique_ptr<OvixTaskMgr>> m_taskMgrs;
  std::size_t m_undelivered = 0;
};

// The receiving end of the delivery queue for one process id: a receiving task makes one and
// drains it. Messages still queued when it is destroyed are freed.
// With BUS_URL, the mailbox also receives what the bus brings for `procId` as this instance (its
// desk and handle: OvixGetDeskId, OvixGetProcHandle). With BUS_DURABLE=on, a message popped from
// it is acknowledged to its stream when the receiver frees it (so after the handler that took it
// returns); one freed unread, or never freed because the process died, is delivered again.
class OVIX_API OvixMailbox {
public:
  // Registers the mailbox of `procId`; IsOpen() is false when another mailbox holds the id.
  explicit OvixMailbox(unsigned short procId);
  ~OvixMailbox();
  OvixMailbox(const OvixMailbox&) = delete;
  OvixMailbox& operator=(const OvixMailbox&) = delete;

  bool IsOpen() const { return m_queue != nullptr; }
  // The oldest queued message, waiting at most `timeout` for one; null on time-out or when not
  // open. The caller owns the message.
  std::unique_ptr<CmdMSG> Pop(std::chrono::milliseconds timeout);
  std::size_t Pending() const;

private:
  unsigned short m_procId;
  std::shared_ptr<OvixAppMgr::Queue> m_queue;
  std::shared_ptr<ovix_bus::detail::Binding> m_binding;  // its subscriptions on the bus
};
