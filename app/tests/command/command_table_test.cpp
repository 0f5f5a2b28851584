#include "command/command_table.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace nivra::app;

TEST(CommandTable, EveryNameOnceWithItsClass) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 142u);
  std::set<std::string_view> names;
  int per_class[6] = {};
  for (const auto& row : table) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_GE(row.name.size(), 9u) << row.name;
    EXPECT_LE(row.name.size(), 31u) << row.name;
    ++per_class[static_cast<int>(row.cls)];
  }
  EXPECT_EQ(per_class[0], 11);
  EXPECT_EQ(per_class[1], 7);
  EXPECT_EQ(per_class[2], 110);
  EXPECT_EQ(per_class[3], 12);
  EXPECT_EQ(per_class[4], 1);
  EXPECT_EQ(per_class[5], 1);

  const struct {
    std::string_view name;
    GateClass cls;
  } kSamples[] = {
      {"ledger_manual_current", GateClass::signed_in}, {"ledger_manual_stop", GateClass::manual_stop},
      {"ledger_restore_stop", GateClass::restore_stop}, {"connection_disconnect", GateClass::open},
      {"app_update_apply", GateClass::open},           {"task_cancel", GateClass::cancel_record},
      {"hometax_invalidate", GateClass::cancel_record}, {"selfcheck_report", GateClass::self_check},
      {"product_photo_selfcheck_fixture", GateClass::self_check}, {"task_status", GateClass::signed_in},
      {"autobid_recover_projection", GateClass::signed_in},
  };
  for (const auto& s : kSamples) {
    const CommandRow* row = command_find(s.name);
    ASSERT_NE(row, nullptr) << s.name;
    EXPECT_EQ(row->cls, s.cls) << s.name;
  }
  EXPECT_EQ(command_find("Task_status"), nullptr);
  EXPECT_EQ(command_find("task_status "), nullptr);
}

TEST(CommandTable, GatedListFollowsTableOrder) {
  const auto gated = auth_gate_table_commands();
  ASSERT_EQ(gated.size(), 123u);
  EXPECT_EQ(gated.front(), "ledger_manual_current");
  EXPECT_EQ(gated[7], "ledger_manual_stop");
  EXPECT_EQ(gated[14], "ledger_restore_stop");
  EXPECT_EQ(gated[15], "selfcheck_progress");  // selfcheck_report is left out
  EXPECT_EQ(gated[26], "bootstrap");
  EXPECT_EQ(gated.back(), "autobid_recover_projection");
  for (auto name : gated) EXPECT_NE(name, "selfcheck_report");
}

TEST(CommandTable, AuthComesFirstExactlyForGatedClasses) {
  int inline_count = 0;
  for (const auto& row : command_table()) {
    const bool gated = row.cls == GateClass::signed_in || row.cls == GateClass::self_check;
    const bool stop = row.cls == GateClass::restore_stop || row.cls == GateClass::manual_stop;
    if (gated) {
      ASSERT_FALSE(row.args.empty()) << row.name;
      EXPECT_EQ(row.args.front(), ArgKey::auth) << row.name;
    }
    for (std::size_t i = gated ? 1 : 0; i < row.args.size(); ++i) EXPECT_NE(row.args[i], ArgKey::auth) << row.name;
    if (stop) {
      EXPECT_TRUE(row.args.empty()) << row.name;
    }
    if (row.inline_body) ++inline_count;
    const bool takes_admission = std::find(row.args.begin(), row.args.end(), ArgKey::admission) != row.args.end();
    EXPECT_EQ(takes_admission, row.ticket != Ticket::none) << row.name;
    const bool takes_state = std::find(row.args.begin(), row.args.end(), ArgKey::state) != row.args.end();
    EXPECT_EQ(takes_state, command_arg_slot(row, ArgKey::state).has_value()) << row.name;
  }
  EXPECT_EQ(inline_count, 7);
  for (auto writer : {"bootstrap", "inventory_create", "outbox_ack", "legacy_start", "fixture_start"})
    EXPECT_EQ(command_find(writer)->ticket, Ticket::writer) << writer;
  for (auto reader : {"inventory_list", "inventory_export", "outbox_list", "monitor_list"})
    EXPECT_EQ(command_find(reader)->ticket, Ticket::ordinary) << reader;
}
