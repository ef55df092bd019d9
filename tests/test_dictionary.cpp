// The dictionary through the built plugin: hash values, bucket placement,
// walk order, replacement and removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// Pointers to the plugin's dictionary functions under short names, with their types taken from the
// declarations. put stores a value, while put_el only finds or creates an entry.
struct Api {
    decltype(&::dict) make = TK_SYM(dict);
    decltype(&::dlookup) lookup = TK_SYM(dlookup);
    decltype(&::__put_el_with_key) put_el = TK_SYM(__put_el_with_key);
    decltype(&::dput) put = TK_SYM(dput);
    decltype(&::dremove) remove = TK_SYM(dremove);
    decltype(&::dvalue) value = TK_SYM(dvalue);
    decltype(&::freedict) release = TK_SYM(freedict);
    decltype(&::simple_hash) simple_hash = TK_SYM(simple_hash);
    decltype(&::hash) hash = TK_SYM(hash);
};

const Api &api()
{
    static Api a;
    return a;
}

// Keys in the order a walk meets them: buckets ascending, chains from the head.
std::vector<std::string> walk(dict_t d)
{
    // Reads the bucket array directly, so tests can check placement and chain order, which the
    // lookup functions do not reveal.
    std::vector<std::string> keys;
    for (int i = 0; i < DICT_BUCKETS; ++i)
        for (dict_entry_t *e = d[i]; e; e = e->next)
            keys.push_back(e->key);
    return keys;
}

// Releases its dictionary at the end of the scope, even when an ASSERT leaves a test early. It
// must not be copied, or the dictionary would be released twice.
struct Owned {
    dict_t d = api().make();
    ~Owned() { api().release(d); }
};

// Static arrays whose addresses identify the values: tests compare pointers, not text. They are
// not heap memory, so releasing a dictionary must leave its values alone.
char value_a[] = "A", value_b[] = "B", value_c[] = "C";

} // namespace

TEST(Dictionary, HashVectors)
{
    // The vectors fit h = 31 * h + c: "ab" gives 97 * 31 + 98 = 3105, and 3105 % 50 is bucket 5.
    // The bytes C3 A9 count as -61 and -87, giving -1978, which wraps to 4294965318.
    struct {
        const char *text;
        uint32_t hash;
        uint32_t bucket;
    } cases[] = {
        {"", 0, 0},
        {"a", 97, 47},
        {"ab", 3105, 5},
        {"\xC3\xA9", 4294965318u, 18}, // bytes count as signed
        {"cookie", 2940209764u, 14},
        {"2", 50, 0},
        {"3", 51, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(api().simple_hash(c.text), c.hash) << c.text;
        EXPECT_EQ(api().hash(c.text, 50), c.bucket) << c.text;
    }
    EXPECT_EQ(api().hash("__web_socket__", 50), 32u);
    EXPECT_EQ(api().hash("mask_key", 50), 18u);
    // The second argument is the modulus: 3105 % 1024 is 33.
    EXPECT_EQ(api().hash("ab", 1024), 3105u % 1024);
}

TEST(Dictionary, WalkOrderFollowsBucketsThenNewestFirst)
{
    Owned o;
    // Inserted in the reverse of the expected order: the keys fall in buckets 47, 1 and 0, so the
    // walk reflects placement and not insertion.
    api().put(o.d, "a", value_a);
    api().put(o.d, "3", value_b);
    api().put(o.d, "2", value_c);
    EXPECT_EQ(walk(o.d), (std::vector<std::string>{"2", "3", "a"}));

    Owned same;
    // Both keys hash to bucket 18, so they share a chain and the later one becomes its head.
    api().put(same.d, "mask_key", value_a);
    api().put(same.d, "\xC3\xA9", value_b);
    EXPECT_EQ(walk(same.d), (std::vector<std::string>{"\xC3\xA9", "mask_key"}));
    EXPECT_EQ(same.d[18]->key, std::string("\xC3\xA9"));
    for (int i = 50; i < DICT_BUCKETS; ++i)
        ASSERT_EQ(same.d[i], nullptr);
}

// Storing under an existing key changes the value inside the same entry, so entry pointers held by
// a caller stay valid and the walk order does not change.
TEST(Dictionary, ReplaceKeepsEntryAndPosition)
{
    Owned o;
    dict_entry_t *first = api().put(o.d, "mask_key", value_a);
    api().put(o.d, "\xC3\xA9", value_b);
    dict_entry_t *again = api().put(o.d, "mask_key", value_c);
    EXPECT_EQ(first, again);
    EXPECT_EQ(api().value(o.d, "mask_key"), value_c);
    EXPECT_EQ(walk(o.d), (std::vector<std::string>{"\xC3\xA9", "mask_key"}));

    // __put_el_with_key leaves an existing value alone and gives new keys null.
    EXPECT_EQ(api().put_el(o.d, "mask_key")->value, value_c);
    EXPECT_EQ(api().put_el(o.d, "fresh")->value, nullptr);
}

TEST(Dictionary, KeysAreExactAndEmptyKeyIsValid)
{
    Owned o;
    api().put(o.d, "Key", value_a);
    api().put(o.d, "key", value_b);
    api().put(o.d, "", value_c);
    EXPECT_EQ(api().value(o.d, "Key"), value_a);
    EXPECT_EQ(api().value(o.d, "key"), value_b);
    EXPECT_EQ(api().value(o.d, ""), value_c);
    // The empty key hashes to 0 and is the only one in that bucket; "Key" and "key" go to 27 and
    // 29.
    EXPECT_EQ(o.d[0]->key, std::string(""));
}

// dvalue returns null both for an absent key and for a stored null, so only dlookup can tell them
// apart.
TEST(Dictionary, NullValueIsFoundByLookupOnly)
{
    Owned o;
    api().put(o.d, "k", nullptr);
    EXPECT_EQ(api().value(o.d, "k"), nullptr);
    ASSERT_NE(api().lookup(o.d, "k"), nullptr);
    EXPECT_EQ(api().lookup(o.d, "absent"), nullptr);
}

TEST(Dictionary, RemoveHeadMiddleTailOfChain)
{
    // Keys that share bucket 0: "", "2", and "d" + "2" style collisions found by search.
    std::vector<std::string> chain;
    // Collects the first four names of the form kN that fall in bucket 7 of 50: k31, k68, k132 and
    // k169. Removal is then tried at every position of one chain.
    for (int i = 0; chain.size() < 4; ++i) {
        std::string k = "k" + std::to_string(i);
        if (api().hash(k.c_str(), 50) == 7)
            chain.push_back(k);
    }
    for (size_t victim = 0; victim < chain.size(); ++victim) {
        // A new dictionary for each victim, so each removal starts from the full chain of four.
        Owned o;
        for (const auto &k : chain)
            api().put(o.d, k.c_str(), value_a);
        std::vector<std::string> expected(chain.rbegin(), chain.rend()); // newest first
        std::string gone = expected[victim];
        expected.erase(expected.begin() + static_cast<long>(victim));
        EXPECT_EQ(api().remove(o.d, gone.c_str()), 1);
        EXPECT_EQ(walk(o.d), expected) << "removing position " << victim;
        // A second removal must report 0, which shows that the entry was unlinked and is not found
        // again.
        EXPECT_EQ(api().remove(o.d, gone.c_str()), 0);
    }
}

// Each function accepts a null dictionary and answers as if the key were absent; put creates
// nothing.
TEST(Dictionary, NullDictionaryIsHarmless)
{
    EXPECT_EQ(api().lookup(nullptr, "a"), nullptr);
    EXPECT_EQ(api().put_el(nullptr, "a"), nullptr);
    EXPECT_EQ(api().put(nullptr, "a", value_a), nullptr);
    EXPECT_EQ(api().remove(nullptr, "a"), 0);
    EXPECT_EQ(api().value(nullptr, "a"), nullptr);
    api().release(nullptr);
}

TEST(Dictionary, ManyKeysAllRetrievable)
{
    Owned o;
    std::vector<std::string> keys;
    // All keys are built before any is stored, because the stored values point into these strings
    // and growing the vector could move them. With 50 buckets a chain holds about 40 entries on
    // average.
    for (int i = 0; i < 2000; ++i)
        keys.push_back("key-" + std::to_string(i));
    for (auto &k : keys)
        api().put(o.d, k.c_str(), k.data());
    for (auto &k : keys)
        ASSERT_EQ(api().value(o.d, k.c_str()), k.data());
    EXPECT_EQ(walk(o.d).size(), keys.size());
}
