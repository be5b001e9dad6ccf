// fm_alarmd's HTTP API on cpp-httplib (Debian's libcpp-httplib): JSON through nlohmann-json.
//
//   GET  /api/v1/alarms                    a page of alarms (the filter of alarm_filter.h)
//   GET  /api/v1/alarms/{id}               one alarm (current, history or events)
//   POST /api/v1/alarms/{id}/ack|unack|clear   an action; "Authorization: Bearer <token>"
//   GET  /api/v1/counts                    counts by level and status of a filter; by=day: per
//                                          local day of since..until (VokAnalyzeTimeSegment)
//   GET  /api/v1/events                    server-sent events of every change, "id:" the
//                                          ChangeSeq; Last-Event-ID or ?after=N resumes
//   GET  /api/v1/status                    active or standby, cursor, lag, remote-notify registrations
//   GET  /api/v1/session                   whom the request's bearer token names (a sign-in)
//   GET  /                                 the alarm console (console_pages.h)
//   GET  /metrics                          Prometheus text
// Errors are HTTP status codes with {"error": reason} (and "parameter" for a refused filter).
// Bounds: HTTP_THREADS requests at once (further connections wait in the listen queue),
// MAX_EVENT_STREAMS streams, 16 KiB of request body, cpp-httplib's 8 KiB of URI and headers,
// 5 s to read or write a piece of a request.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "alarmd_settings.h"
#include "change_feed.h"
#include "notifier.h"
#include "processor.h"

namespace fmalarm {

class ApiServer {
public:
  // `notify` (optional) adds the remote-notify registrations to the status and the metrics.
  ApiServer(const AlarmdSettings& settings, const std::string& tablePrefix, Processor& processor, ChangeFeed& feed,
            const NotifyManager* notify = nullptr);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds the listener; false with `why`. The bound port (useful with port 0) is port().
  bool bind(std::string& why);
  int port() const { return m_port; }
  // Serves on a thread of its own until stop().
  void start();
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  int m_port = 0;
  std::thread m_thread;
  std::thread m_poller;
};

}  // namespace fmalarm
