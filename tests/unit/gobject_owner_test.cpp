// The reference-counted owner: each way of taking a GVariant (floating or full, adopted or
// retained) gives back exactly the references it took, and GObject references are shared by
// copies, handed on by moves and by release().
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "webview/base/gobject_gtk.h"

namespace {

using webview::gtk::GRef;

// A byte-array variant whose data tells when the variant is finalized.
GVariant* watched_variant(bool* freed) {
  static const char kData[] = "watched";
  GBytes* bytes = g_bytes_new_with_free_func(
      kData, sizeof kData, [](gpointer p) { *static_cast<bool*>(p) = true; }, freed);
  GVariant* v = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return v;
}

struct VariantCase {
  const char* name;
  bool floating;  // as from g_variant_new; else a full reference, as from a D-Bus reply
  bool retain;    // taken with retain(); else adopt()
  bool caller_keeps_a_reference;
};

void PrintTo(const VariantCase& c, std::ostream* out) {
  *out << c.name;
}

class VariantOwnership : public ::testing::TestWithParam<VariantCase> {};

TEST_P(VariantOwnership, GivesBackWhatItTook) {
  const VariantCase& c = GetParam();
  bool freed = false;
  GVariant* raw = watched_variant(&freed);
  if (!c.floating) g_variant_ref_sink(raw);
  {
    GRef<GVariant> owner = c.retain ? GRef<GVariant>::retain(raw) : GRef<GVariant>::adopt(raw);
    EXPECT_FALSE(g_variant_is_floating(owner.get()));
    GRef<GVariant> copy = owner;
  }
  EXPECT_EQ(freed, !c.caller_keeps_a_reference);
  if (c.caller_keeps_a_reference) g_variant_unref(raw);
  EXPECT_TRUE(freed);
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantOwnership,
                         ::testing::Values(VariantCase{"FloatingAdopted", true, false, false},
                                           VariantCase{"FullAdopted", false, false, false},
                                           VariantCase{"FloatingRetained", true, true, false},
                                           VariantCase{"FullRetained", false, true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A plain GObject that clears `*alive` when it is finalized.
GObject* watched_object(bool* alive) {
  GObject* o = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  *alive = true;
  g_object_weak_ref(
      o, [](gpointer data, GObject*) { *static_cast<bool*>(data) = false; }, alive);
  return o;
}

TEST(ObjectOwnership, CopiesShareMovesAndReleaseHandOn) {
  bool alive = false;
  auto first = GRef<GObject>::adopt(watched_object(&alive));
  {
    GRef<GObject> copy = first;
    first = GRef<GObject>();
    EXPECT_TRUE(alive) << "the copy still holds a reference";
    GRef<GObject> moved = std::move(copy);
    EXPECT_FALSE(copy);
  }
  EXPECT_FALSE(alive) << "the last owner gave back the last reference";

  GObject* raw = watched_object(&alive);
  { auto borrowed = GRef<GObject>::retain(raw); }
  EXPECT_TRUE(alive) << "retain() gives back only its own reference";
  GObject* handed = GRef<GObject>::adopt(raw).release();
  EXPECT_TRUE(alive) << "release() hands the reference on";
  g_object_unref(handed);
  EXPECT_FALSE(alive);
}

}  // namespace
