// What the receiver reads from outside while it runs, read off the receive threads: the devices
// and the alarm configuration at start (from the database, or the copies kept in the spool),
// the reload of SIGHUP and the refresh of the devices every DEVICE_REFRESH_S. Each is prepared
// whole on the maintenance thread (every wait for the database bounded by POOL_TIMEOUT_MS), then
// swapped in at once while the receive threads are held between two batches.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "fm_apps/run_log.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/ne_time.h"
#include "log_limit.h"
#include "receiver.h"

namespace fmrecv {

using fmapp::runLog;

namespace {


std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// "the devices of 2024-05-01 10:00:00 UTC (3 h 5 min ago)"-style time of a copy.
std::string whenText(std::int64_t at) {
  if (at <= 0) return "an unknown time";
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return std::string(text) + " (" + ageText(at, now()) + " ago)";
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

// ---- at start ----

bool Receiver::loadStartState(std::string& why) {
  Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
  std::string dbWhy;
  const bool opened = db->GetDBPool() != nullptr || db->Init(5, dbWhy) == Ovixfmdb::FMDB_SUCCESS;
  auto devices = std::make_shared<DeviceSnapshot>();
  const bool devicesRead = opened && readDeviceSnapshot(*devices, dbWhy);
  const std::string config = Ovixfmdb::DBSettings::configFile();
  if (devicesRead) {
    m_devicesToKeep = true;
    m_devicesConfirmedAt = devices->readAt;
  } else {
    bool exists = false;
    std::string spoolWhy;
    if (!m_spool.loadDevices(*devices, exists, spoolWhy)) {
      why = (opened ? "cannot read the devices from the alarm database of " : "cannot open the alarm database of ") +
            config + ": " + dbWhy + "; " +
            (exists ? "the device snapshot kept in the spool cannot be used: " + spoolWhy
                    : "no device snapshot is kept in " + m_spool.devicesFile() + " to start from");
      return false;
    }
    m_devicesConfirmedAt = devices->readAt;
    runLog().RunLog(1, "fm_trapreceiver: the alarm database of %s cannot be read (%s): running with the %zu devices and %zu "
                    "NE zones kept in %s, read from the database at %s",
                 config.c_str(), dbWhy.c_str(), devices->bySource.size(), devices->zones->size(),
                 m_spool.devicesFile().c_str(), whenText(devices->readAt).c_str());
  }
  m_devices = devices;
  Ovixfm::KtFMTimeCondMgr::instance()->useZoneTable(devices->zones);

  // The alarm configuration is asked of a database that just answered only.
  if (devicesRead) {
    if (DalvDBTools::GetAlarmStaticCfg(m_alarmConfig)) {
      m_alarmConfigToKeep = true;
      return true;
    }
    runLog().RunLog(1, "fm_trapreceiver: the alarm configuration could not be read completely");
    if (!m_alarmConfig.empty()) return true;
  }
  std::int64_t readAt = 0;
  bool exists = false;
  std::string spoolWhy;
  AlarmConfigMap kept;
  if (m_spool.loadAlarmConfig(kept, readAt, exists, spoolWhy)) {
    m_alarmConfig.swap(kept);
    m_alarmConfigFromSpool = true;
    runLog().RunLog(1, "fm_trapreceiver: running with the alarm configuration kept in %s (%zu alarm groups), read from the "
                    "database at %s",
                 m_spool.alarmConfigFile().c_str(), m_alarmConfig.size(), whenText(readAt).c_str());
  } else {
    m_alarmConfigFromSpool = true;
    runLog().RunLog(1, "fm_trapreceiver: running without an alarm configuration until the database answers: %s",
                 spoolWhy.c_str());
  }
  return true;
}

// ---- settings ----

void Receiver::takeSettings() {
  m_senders.setCommunities(m_settings.communities);
  m_alarmLogLevel = m_settings.alarmLogLevel;
  m_trapLog = trapLogOf(m_settings.trapLog);
  m_v1DeviceByAgent = m_settings.v1DeviceAddress == "agent";
}

void Receiver::applySettings(const ReceiverSettings& fresh) {
  const int receiveBuffer = m_settings.receiveBufferBytes;
  // Each key as its row says: taken over, or (sockets, workers, journal, ...) kept until a restart.
  for (const std::string& key : takeReloadable(fresh, m_settings)) {
    runLog().RunLog(1, "fm_trapreceiver: %s changed: takes effect at the next start", key.c_str());
  }
  if (m_settings.receiveBufferBytes != receiveBuffer) {
    for (const Listener& l : m_listeners) setReceiveBuffer(l.fd, m_settings.receiveBufferBytes);
    for (const auto& copies : m_workerListeners) {
      for (const Listener& l : copies) setReceiveBuffer(l.fd, m_settings.receiveBufferBytes);
    }
    warnShortReceiveBuffer();
  }
  takeSettings();
  logLimit().setPerWindow(static_cast<unsigned>(m_settings.logLinesPerSecond));
  m_senders.setMinLevel(securityLevelFromText(m_settings.minSecurityLevel));
}

// ---- preparing ----

std::unique_ptr<Receiver::Change> Receiver::prepareReload() {
  auto c = std::make_unique<Change>();
  c->reload = true;
  std::string why;
  if (!ovix_debug::reopenLogFile(why)) {
    runLog().RunLog(1, "fm_trapreceiver: reload: the run log cannot be reopened, still writing the old file: %s", why.c_str());
    c->failed.push_back("the run log: " + why);
  }

  // As the start read them (checkConfiguration): the file key by key, the command line over it.
  const std::string file = settingsFile();
  SettingsReport report;
  readSettings(m_overrides, c->settings, report);
  for (const std::string& w : report.warnings) runLog().RunLog(1, "fm_trapreceiver: %s", w.c_str());
  if (report.ok()) {
    c->settingsRead = true;
  } else {
    for (const std::string& e : report.errors) runLog().RunLog(1, "fm_trapreceiver: %s", e.c_str());
    runLog().RunLog(1, "fm_trapreceiver: reload: %s has errors, the settings are kept as they were", file.c_str());
    c->failed.push_back("the settings: " + file + " has errors");
  }

  // The devices first: their answer says whether the database can be asked at all, so that a
  // hung server costs one time-out, not one per part.
  auto devices = std::make_shared<DeviceSnapshot>();
  std::string dbWhy;
  if (readDeviceSnapshot(*devices, dbWhy)) {
    c->devices = std::move(devices);
    AlarmConfigMap config;
    if (DalvDBTools::GetAlarmStaticCfg(config)) {
      c->alarmConfig.swap(config);
      c->alarmConfigRead = true;
    } else {
      runLog().RunLog(1, "fm_trapreceiver: reload: the alarm configuration could not be read, the old one is kept");
      c->failed.push_back("the alarm configuration: not read completely (see above)");
    }
  } else {
    c->failed.push_back("the devices: " + dbWhy);
    c->failed.push_back("the alarm configuration: not asked, the database did not answer");
  }

  if (stopWanted()) return nullptr;
  const std::string& script = c->settingsRead ? c->settings.reloadScript : m_settings.reloadScript;
  auto plugins = std::make_unique<PluginSet>();
  bool loaded = plugins->load(m_root, ++m_pluginCopies, &script, why);
  // A running plug-in whose file does not open now is most likely being written: its traps
  // would go unmatched, so the running set stays until a reload finds the file whole.
  for (const std::string& source : plugins->failed) {
    for (const std::string& running : m_pluginSet->opened) {
      if (loaded && source == running) {
        loaded = false;
        why = source + " does not open, the running copy of it is kept";
      }
    }
  }
  if (loaded) {
    c->plugins = std::move(plugins);
  } else {
    runLog().RunLog(1, "fm_trapreceiver: reload: the plug-ins are kept as they were: %s", why.c_str());
    c->failed.push_back("the plug-ins: " + why);
  }

  std::string usersWhy;
  if (!m_senders.readUsers(c->users, usersWhy)) {
    runLog().RunLog(1, "fm_trapreceiver: SNMPv3 users not read again: %s", usersWhy.c_str());
    c->failed.push_back("the SNMPv3 users: " + usersWhy);
  }
  return c;
}

std::unique_ptr<Receiver::Change> Receiver::prepareRefresh() {
  auto devices = std::make_shared<DeviceSnapshot>();
  std::string why;
  if (!readDeviceSnapshot(*devices, why)) {
    if (!m_refreshFailing) {
      m_refreshFailing = true;
      runLog().RunLog(1, "fm_trapreceiver: the devices cannot be read from the alarm database: %s; the %zu devices read at "
                      "%s stay in use until it answers",
                   why.c_str(), m_devices->bySource.size(), whenText(m_devicesConfirmedAt).c_str());
    }
    return nullptr;
  }
  if (m_refreshFailing) {
    m_refreshFailing = false;
    runLog().RunLog(1, "fm_trapreceiver: the devices are read from the alarm database again (%zu devices, %zu NE zones)",
                 devices->bySource.size(), devices->zones->size());
  }
  auto c = std::make_unique<Change>();
  // Read from the spool at start: the database's own configuration is taken as soon as it answers.
  if (m_alarmConfigFromSpool && DalvDBTools::GetAlarmStaticCfg(c->alarmConfig)) c->alarmConfigRead = true;
  if (!devices->sameContent(*m_devices)) {
    c->devices = std::move(devices);
  } else {
    // Nothing to swap; the spool's copy is said to be as fresh as this read.
    m_devicesConfirmedAt = devices->readAt;
    std::string keepWhy;
    if (m_devicesKept && m_devicesKept->sameContent(*devices)) {
      m_spool.touchDevices(devices->readAt, keepWhy);
    } else if (m_spool.saveDevices(*devices, keepWhy)) {
      m_devicesKept = std::move(devices);
      m_devicesToKeep = false;
    }
  }
  if (!c->devices && !c->alarmConfigRead) return nullptr;
  return c;
}

// ---- swapping in ----

void Receiver::applyChange(Change& c) {
  m_pauseWanted = true;
  {
    std::unique_lock<std::shared_mutex> q(m_quiesce);  // no worker dispatches meanwhile
    if (c.settingsRead) applySettings(c.settings);
    if (c.alarmConfigRead) {
      m_alarmConfig.swap(c.alarmConfig);
      m_alarmConfigFromSpool = false;
    }
    if (c.plugins) {
      m_pluginSet.swap(c.plugins);
      ++m_pluginGeneration;
    }
    if (c.reload) m_pluginCounts.rebuild(m_pluginSet->dispatch);
    if (c.devices) {
      std::shared_ptr<const DeviceSnapshot> previous = m_devices;
      m_devices = c.devices;
      Ovixfm::KtFMTimeCondMgr::instance()->useZoneTable(m_devices->zones);
      c.devices = std::move(previous);
    }
    if (c.reload) {
      std::string usersWhy;
      if (!m_senders.applyUsers(c.users, usersWhy)) {
        runLog().RunLog(1, "fm_trapreceiver: SNMPv3 users not read again: %s", usersWhy.c_str());
        c.failed.push_back("the SNMPv3 users: " + usersWhy);
      } else if (c.users.read) {
        runLog().RunLog(1, "fm_trapreceiver: %zu SNMPv3 users", m_senders.users());
      }
      for (auto& step : m_reloadSteps) {
        std::string stepWhy;
        if (!step.second(stepWhy)) {
          runLog().RunLog(1, "fm_trapreceiver: reload of %s failed: %s", step.first.c_str(), stepWhy.c_str());
          c.failed.push_back(step.first + ": " + stepWhy);
        }
      }
      // fm_trapreceiver_reloads_total counts the reloads that read every part; the others are
      // failures, and the last one's outcome is a gauge of its own.
      (c.failed.empty() ? m_reloads : m_reloadFailures).fetch_add(1, std::memory_order_relaxed);
      m_lastReloadOk.store(c.failed.empty(), std::memory_order_relaxed);
    }
  }
  m_pauseWanted = false;
}

void Receiver::keepInSpool(bool devicesRead, bool alarmConfigRead) {
  std::string why;
  if (devicesRead && m_devicesToKeep) {
    if (m_spool.saveDevices(*m_devices, why)) {
      m_devicesKept = m_devices;
      m_devicesToKeep = false;
    } else {
      runLog().RunLog(1, "fm_trapreceiver: the device snapshot cannot be kept in the spool: %s", why.c_str());
    }
  }
  if (alarmConfigRead && m_alarmConfigToKeep) {
    if (m_spool.saveAlarmConfig(m_alarmConfig, now(), why)) {
      m_alarmConfigKept = m_alarmConfig;
      m_alarmConfigToKeep = false;
    } else {
      runLog().RunLog(1, "fm_trapreceiver: the alarm configuration cannot be kept in the spool: %s", why.c_str());
    }
  }
}

void Receiver::finishChange(std::unique_ptr<Change> c) {
  // What c->devices now holds is the snapshot replaced; a snapshot read from the database is
  // the one in use.
  const bool devicesRead = c->devices != nullptr;
  const bool alarmConfigRead = c->alarmConfigRead;
  const bool reload = c->reload;
  const std::vector<std::string> failed = std::move(c->failed);
  c.reset();  // the replaced plug-ins unloaded, the replaced maps let go: off the receive threads
  if (devicesRead) {
    m_devicesConfirmedAt = m_devices->readAt;
    if (!m_devicesKept || !m_devicesKept->sameContent(*m_devices)) m_devicesToKeep = true;
  }
  if (alarmConfigRead && !sameAlarmConfig(m_alarmConfigKept, m_alarmConfig)) m_alarmConfigToKeep = true;
  keepInSpool(devicesRead, alarmConfigRead);
  if (!reload && alarmConfigRead) {
    runLog().RunLog(1, "fm_trapreceiver: the alarm configuration is read from the alarm database again (%zu alarm groups)",
                 m_alarmConfig.size());
  }
  if (reload) {
    std::string outcome = "every part read";
    if (!failed.empty()) {
      runLog().RunLog(1, "fm_trapreceiver: reload failed: %s (what was not read is kept as it was)", joined(failed).c_str());
      outcome = "failed:";
      for (const std::string& f : failed) outcome += (outcome.back() == ':' ? " " : ", ") + f.substr(0, f.find(':'));
      outcome += " kept as they were";
    }
    runLog().RunLog(1,
                 "fm_trapreceiver: reload done, %s; plug-in reload result %d, %zu trap plug-ins, %d registrations, "
                 "%zu alarm groups, %zu devices",
                 outcome.c_str(), m_pluginSet->reloadResult, m_pluginSet->plugins.size(), m_pluginSet->registrations,
                 m_alarmConfig.size(), m_devices->bySource.size());
  }
}

void Receiver::reload() {
  std::unique_ptr<Change> c = prepareReload();
  applyChange(*c);
  finishChange(std::move(c));
}

// ---- the maintenance thread ----

void Receiver::requestReload() {
  fmapp::Lock g(m_maintLock);
  ++m_reloadsWanted;
  m_maintWake.notify_all();
}

void Receiver::runChange(std::unique_ptr<Change> c) {
  if (!c) return;
  {
    fmapp::Lock g(m_maintLock);
    if (m_maintStop) return;
    m_posted = std::move(c);
    m_postedApplied = false;
    const std::uint64_t one = 1;
    if (::write(m_changeFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      c = std::move(m_posted);
      return;
    }
    m_maintWake.wait(g.native(), [this]() FM_NO_THREAD_SAFETY_ANALYSIS { return m_postedApplied || m_maintStop; });
    c = std::move(m_posted);
    if (!m_postedApplied) return;  // stopping: the change is let go unapplied
  }
  finishChange(std::move(c));
}

void Receiver::applyPosted() {
  fmapp::Lock g(m_maintLock);
  if (!m_posted || m_postedApplied) return;
  Change& c = *m_posted;
  g.unlock();
  applyChange(c);
  if (c.reload) {
    if (c.failed.empty()) {
      m_service.reloaded();
    } else {
      m_service.reloadFailed(joined(c.failed));
    }
  }
  g.lock();
  m_postedApplied = true;
  m_maintWake.notify_all();
}

void Receiver::maintenanceLoop() {
  keepInSpool(true, true);  // what start() read from the database
  using Clock = std::chrono::steady_clock;
  const auto interval = [this] { return std::chrono::seconds(m_settings.deviceRefreshSeconds); };
  auto next = Clock::now() + interval();
  fmapp::Lock g(m_maintLock);
  while (!m_maintStop) {
    if (m_reloadsWanted > 0) {
      m_reloadsWanted = 0;  // signals that came meanwhile are served by this one reload
      g.unlock();
      runChange(prepareReload());
      g.lock();
      next = Clock::now() + interval();
      continue;
    }
    if (m_settings.deviceRefreshSeconds > 0 && Clock::now() >= next) {
      g.unlock();
      runChange(prepareRefresh());
      g.lock();
      next = Clock::now() + interval();
      continue;
    }
    if (m_settings.deviceRefreshSeconds > 0) {
      m_maintWake.wait_until(g.native(), next);
    } else {
      m_maintWake.wait(g.native());
    }
  }
}

void Receiver::startMaintenance() {
  {
    fmapp::Lock g(m_maintLock);
    m_maintStop = false;
  }
  m_maintenance = std::thread([this] { maintenanceLoop(); });
  pthread_setname_np(m_maintenance.native_handle(), "fm_recv_maint");
}

bool Receiver::stopWanted() {
  fmapp::Lock g(m_maintLock);
  return m_maintStop;
}

void Receiver::stopMaintenance(bool wait) {
  {
    fmapp::Lock g(m_maintLock);
    m_maintStop = true;
    m_maintWake.notify_all();
  }
  if (wait && m_maintenance.joinable()) m_maintenance.join();
}

}  // namespace fmrecv
