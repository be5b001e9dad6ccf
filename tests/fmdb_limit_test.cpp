// Concurrent database users: the thread-limit guard and loads from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "test_database.h"
#include "test_support.h"

namespace {

TEST(CFMThreadLimitSingle, BoundsConcurrentHolders) {
  Ovixfmdb::CFMThreadLimitSingle::setLimit(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      Ovixfmdb::CFMThreadLimitSingle guard("t", 1);
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --inside;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(Ovixfmdb::CFMThreadLimitSingle::activeCount(), 0);
  EXPECT_TRUE(Ovixfmdb::CFMThreadLimitSingle::holders().empty());
  Ovixfmdb::CFMThreadLimitSingle::setLimit(5);
}

TEST(GetAlarmStaticCfgThreads, ConcurrentLoadsShareThePool) {
  fmtest::InstallRoot root;
  fmtest::TestDatabase db(fmtest::DbBackend::SQLite, root, "MAX_DB_USERS=3\n");
  db.exec("insert into tbl_alm_exp_info values (1, 1, 1, 1, '1#', 0, 'a'), (1, 2, 1, 1, '1,2#', 0, 'b')");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::map<unsigned int, std::map<unsigned int, AlmStaticConStrc>> cfg;
      if (DalvDBTools::GetAlarmStaticCfg(cfg) && cfg[1].size() == 2 && cfg[1][2].PosFieldNum == 3) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(Ovixfmdb::CFMThreadLimitSingle::limit(), 3);
  SAConnectionPool* pool = Ovixfmdb::CDBMaintain::instance()->GetDBPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->idleCount(), 5);
}

}  // namespace
