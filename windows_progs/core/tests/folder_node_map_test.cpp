/*
 * These tests check FolderNodeMap, a container of FolderNode children looked up by exact name and
 * iterated in the order they were inserted. Two helpers feed the tests: Node builds a child that
 * differs only by name and state, and Names reads the children back in iteration order. The tests
 * run at counts below, at and above kIndexedFrom. They check insertion order, exact-name lookup,
 * erasing, replacing by name, Clear, and moving a whole map.
 */
#include "core/folder_node_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/folder_tree.h"

namespace zarn {
namespace {

// Every child gets the same parent path and the same last constructor argument, so lookups and
// order checks depend on the name alone.
std::unique_ptr<FolderNode> Node(const std::string& name, FolderState state = FOLDER_INCLUDED) {
  return std::make_unique<FolderNode>(name, "C:\\f", state, false);
}

// Reads the names in iteration order, so comparing the result with a vector checks order as well
// as membership.
std::vector<std::string> Names(const FolderNodeMap& map) {
  std::vector<std::string> names;
  for (const auto& child : map) names.emplace_back(child->name());
  return names;
}

// Every count from a few children (scanned) to many (indexed), through removals that cross back.
TEST(FolderNodeMapTest, FindsEveryChildScannedOrIndexed) {
  // For example, with count 5000, erasing the even indices leaves 2500 children named n1, n3, …,
  // n4999, in that order.
  for (size_t count : {size_t{1}, FolderNodeMap::kIndexedFrom, FolderNodeMap::kIndexedFrom + 1, size_t{5000}}) {
    FolderNodeMap map;
    std::vector<std::string> added;
    for (size_t i = 0; i < count; ++i) {
      added.push_back("n" + std::to_string(i));
      map.Insert(Node(added.back()));
    }
    ASSERT_EQ(map.size(), count);
    EXPECT_EQ(Names(map), added) << count;  // the order they were added
    for (const std::string& name : added) {
      ASSERT_NE(map.Find(name), nullptr) << name;
      EXPECT_EQ(map.Find(name)->name(), name);
    }
    // "n" is a prefix of every stored name and "" is empty, yet neither may match.
    EXPECT_EQ(map.Find("n"), nullptr);
    EXPECT_EQ(map.Find("N0"), nullptr);  // exact comparison
    EXPECT_EQ(map.Find(""), nullptr);

    // Remove every other child: the rest keep their order and are still found.
    std::vector<std::string> kept;
    for (size_t i = 0; i < count; ++i) {
      if (i % 2 == 0) {
        EXPECT_TRUE(map.Erase(added[i]));
      } else {
        kept.push_back(added[i]);
      }
    }
    // Erasing a name that is already gone returns false and leaves the map unchanged.
    EXPECT_FALSE(map.Erase(added[0]));
    EXPECT_EQ(Names(map), kept);
    for (const std::string& name : kept) EXPECT_NE(map.Find(name), nullptr) << name;
    for (size_t i = 0; i < count; i += 2) EXPECT_EQ(map.Find(added[i]), nullptr);
  }
}

TEST(FolderNodeMapTest, InsertReplacesInPlaceAndClearEmpties) {
  for (size_t count : {size_t{3}, size_t{100}}) {
    FolderNodeMap map;
    for (size_t i = 0; i < count; ++i) map.Insert(Node("n" + std::to_string(i)));
    // Inserting an existing name replaces that child. The size stays at count, Find returns the
    // returned reference, and the child keeps its second position.
    FolderNode& replaced = map.Insert(Node("n1", FOLDER_EXCLUDED));
    EXPECT_EQ(map.size(), count);
    EXPECT_EQ(map.Find("n1"), &replaced);
    EXPECT_EQ(map.Find("n1")->state, FOLDER_EXCLUDED);
    EXPECT_EQ(Names(map)[1], "n1");
    // After Clear the map is empty, old names no longer match, and new inserts work again.
    map.Clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.Find("n1"), nullptr);
    map.Insert(Node("again"));
    EXPECT_NE(map.Find("again"), nullptr);
  }
}

TEST(FolderNodeMapTest, MovedMapKeepsItsChildren) {
  FolderNodeMap map;
  for (int i = 0; i < 40; ++i) map.Insert(Node("n" + std::to_string(i)));
  // Both move construction and move assignment must leave every child findable in the destination
  // map.
  FolderNodeMap moved(std::move(map));
  EXPECT_EQ(moved.size(), 40u);
  EXPECT_NE(moved.Find("n39"), nullptr);
  FolderNodeMap assigned;
  assigned = std::move(moved);
  EXPECT_NE(assigned.Find("n7"), nullptr);
}

}  // namespace
}  // namespace zarn
