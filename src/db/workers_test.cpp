/*
 * Runs worker records through their whole life against a real database file in a temporary
 * directory. One test creates two workers, provokes name clashes on insert and on update, then
 * edits one and deletes the other. The steps build on each other, so their order matters: the last
 * checks open the file directly and count on a single row being left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_util.h"

namespace ferrix::db {
namespace {

using testing::RawDb;
using testing::TempDir;

// Leaves ID and MaxRuns unset, so the test can see what creation puts there.
Worker NewWorker(const std::string& name) {
  Worker w;
  w.Name = name;
  w.URL = "https://dmz.example:5572";
  w.User = "ferrix";
  w.PasswordSealed = "v1:sealed";
  w.Tags = {"dmz", "eu-1"};
  w.LocalRoots = {"/srv/in"};
  return w;
}

TEST(Workers, CreateReadUpdateDelete) {
  TempDir dir;
  const std::string path = dir / "ferrix.db";
  auto db = Initialize(path);
  ASSERT_TRUE(db) << db.error().message;

  Worker a = NewWorker("dmz-1");
  ASSERT_TRUE((*db)->CreateWorker(a));
  // CreateWorker takes the worker by reference and fills in the new id.
  EXPECT_NE(a.ID, 0u);
  EXPECT_EQ(a.MaxRuns, 2);  // the column's default for an unset limit
  Worker b = NewWorker("dmz-2");
  b.MaxRuns = 5;
  ASSERT_TRUE((*db)->CreateWorker(b));

  auto got = (*db)->GetWorker(a.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "dmz-1");
  EXPECT_THAT(got->Tags, ::testing::ElementsAre("dmz", "eu-1"));
  EXPECT_THAT(got->LocalRoots, ::testing::ElementsAre("/srv/in"));
  EXPECT_EQ(got->PasswordSealed, "v1:sealed");

  // A second worker of one name is refused in words, and changes nothing.
  Worker dup = NewWorker("dmz-1");
  auto refused = (*db)->CreateWorker(dup);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrorCode::kConflict));
  EXPECT_EQ(refused.error().message, "a worker named \"dmz-1\" exists already");
  // This changes only the object in memory. The refused update must leave the stored row as dmz-2,
  // which the read below confirms.
  b.Name = "dmz-1";
  auto renamed = (*db)->UpdateWorker(b);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Is(base::ErrorCode::kConflict));
  EXPECT_EQ((*db)->GetWorker(b.ID)->Name, "dmz-2");

  b.Name = "dmz-b";
  b.Tags = {};
  ASSERT_TRUE((*db)->UpdateWorker(b));
  auto list = (*db)->ListWorkers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The list is ordered by id and b was created second, so it is at index 1.
  EXPECT_EQ((*list)[1].Name, "dmz-b");
  EXPECT_TRUE((*list)[1].Tags.empty());
  EXPECT_EQ((*list)[1].MaxRuns, 5);

  ASSERT_TRUE((*db)->DeleteWorker(a.ID));
  ASSERT_TRUE((*db)->DeleteWorker(a.ID));  // gone already: still fine
  auto gone = (*db)->GetWorker(a.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrorCode::kNotFound));
  // The store is closed before the file is opened a second time for the raw checks.
  ASSERT_TRUE((*db)->Close());

  // Lists are stored as JSON text.
  RawDb raw(path);
  // Only b is left, and its tags were emptied above, so the list is stored as [] and not as NULL
  // or an empty text.
  EXPECT_EQ(raw.One("SELECT tags FROM workers"), "[]");
  EXPECT_EQ(raw.One("SELECT local_roots FROM workers"), "[\"/srv/in\"]");
}

}  // namespace
}  // namespace ferrix::db
