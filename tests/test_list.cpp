// The typed list through the built plugin: building, the marker, counting,
// indexing, removal, typing by look, splitting, rendering and release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "list.h"

namespace {

// Exercises the typed list through function pointers that TK_SYM supplies, gathered in one table
// that api() hands out. A test passes the address of its list_t to the put calls, because they may
// change which item is the head. Results are then read in two ways: render() takes the library's
// own as_string text, while describe() walks the items with size and at and shows the stored type
// and value. Owned frees the list when the scope ends, through the same variable the calls have
// been updating.
struct Api {
    decltype(&::list_init) init = TK_SYM(list_init);
    decltype(&::list_item) item = TK_SYM(list_item);
    decltype(&::list_put) put = TK_SYM(list_put);
    decltype(&::list_last) last = TK_SYM(list_last);
    decltype(&::list_put_i) put_i = TK_SYM(list_put_i);
    decltype(&::list_put_d) put_d = TK_SYM(list_put_d);
    decltype(&::list_put_b) put_b = TK_SYM(list_put_b);
    decltype(&::list_put_s) put_s = TK_SYM(list_put_s);
    decltype(&::list_put_date) put_date = TK_SYM(list_put_date);
    decltype(&::list_put_b64) put_b64 = TK_SYM(list_put_b64);
    decltype(&::list_put_array) put_array = TK_SYM(list_put_array);
    decltype(&::list_put_special) put_special = TK_SYM(list_put_special);
    decltype(&::list_size) size = TK_SYM(list_size);
    decltype(&::list_at) at = TK_SYM(list_at);
    decltype(&::list_remove) remove = TK_SYM(list_remove);
    decltype(&::list_empty) empty = TK_SYM(list_empty);
    decltype(&::as_string) as_string = TK_SYM(as_string);
    decltype(&::split) split = TK_SYM(split);
    decltype(&::list_free) free_list = TK_SYM(list_free);
};

// The table is filled on the first call, so symbols are looked up when a test first needs them and
// then reused.
const Api &api()
{
    static Api a;
    return a;
}

// A list released at the end of the test (ASan's leak check sees the rest).
struct Owned {
    // Null is a valid empty list: the first put turns it into the new item.
    list_t l = nullptr;
    Owned() = default;
    explicit Owned(list_t list) : l(list) {}
    ~Owned() { api().free_list(&l); }
};

// Copies the text before freeing it, since as_string hands over a buffer the caller must free. A
// null text is recorded as a failure and shown as "<null>", because a std::string must not be
// built from a null pointer.
std::string render(list_t l)
{
    char *text = api().as_string(l);
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

// "type:value" of each item, as a compact description of a list.
std::vector<std::string> describe(list_t l)
{
    std::vector<std::string> out;
    for (int i = 0; i < api().size(l); ++i) {
        list_item_t *it = api().at(l, i);
        // The type decides which member of value may be read. Types without a case here show just
        // their number, so a date would appear as "other:" and that number.
        switch (it->type) {
        case LIST_TYPE_INT:
            out.push_back("int:" + std::to_string(it->value.i));
            break;
        case LIST_TYPE_DOUBLE:
            // std::to_string prints six decimals, which is why ".5" is expected as
            // "double:0.500000".
            out.push_back("double:" + std::to_string(it->value.d));
            break;
        case LIST_TYPE_STRING:
            out.push_back(std::string("string:") + it->value.s);
            break;
        default:
            out.push_back("other:" + std::to_string(it->type));
        }
    }
    return out;
}

} // namespace

TEST(List, FreshListIsEmptyAndItsMarkerIsReplaced)
{
    Owned o(api().init());
    ASSERT_NE(o.l, nullptr);
    // The fresh list is a real item of type LIST_TYPE_EMPTY, yet size, at and remove must all act
    // as if nothing were there.
    EXPECT_EQ(o.l->type, LIST_TYPE_EMPTY);
    EXPECT_EQ(api().size(o.l), 0);
    EXPECT_EQ(api().empty(o.l), 1);
    EXPECT_EQ(api().at(o.l, 0), nullptr);
    EXPECT_EQ(render(o.l), "[empty]");
    EXPECT_EQ(api().remove(&o.l, 0), 0);

    list_item_t *item = api().item(LIST_TYPE_INT);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->next, nullptr);
    item->value.i = 42;
    api().put(&o.l, item);
    EXPECT_EQ(o.l, item); // the marker is gone
    EXPECT_EQ(api().size(o.l), 1);
    EXPECT_EQ(api().empty(o.l), 0);
    EXPECT_EQ(api().last(o.l), item);

    // Null is the second form of an empty list and must give the same answers as the marker.
    list_t none = nullptr;
    EXPECT_EQ(api().size(none), 0);
    EXPECT_EQ(api().empty(none), 1);
    EXPECT_EQ(api().last(none), nullptr);
    EXPECT_EQ(api().at(none, 0), nullptr);
    EXPECT_EQ(render(none), "[empty]");
    EXPECT_EQ(api().remove(&none, 0), 0);
    api().put_s(&none, "first"); // a null list becomes the item
    // Takes ownership only after the put, when the variable holds the item. Made earlier, it would
    // have kept the null and the item would leak.
    Owned from_null(none);
    EXPECT_EQ(api().size(from_null.l), 1);
}

TEST(List, BuildersAndRenderings)
{
    // Items are joined by a comma and a line feed, and a nested list is put in square brackets.
    // Bool numbers come back unchanged, and doubles are rounded to six decimals: -0.1234567 gives
    // -0.123457.
    struct {
        void (*build)(list_t *);
        const char *text;
    } cases[] = {
        {[](list_t *l) {
             api().put_i(l, 5);
             api().put_s(l, "abc");
             api().put_d(l, 2.5);
         },
         "int:5,\nstring:abc,\ndouble:2.500000"},
        {[](list_t *l) {
             // put_array hands the nested list over, so releasing the outer list covers it and
             // nothing is freed here.
             list_t nested = nullptr;
             api().put_i(&nested, 2);
             api().put_i(&nested, 3);
             api().put_i(l, 1);
             api().put_array(l, nested);
         },
         "int:1,\n[int:2,\nint:3]"},
        {[](list_t *l) { api().put_b(l, 7); }, "bool:7"},
        {[](list_t *l) { api().put_b(l, -2); }, "bool:-2"},
        {[](list_t *l) { api().put_date(l, "19980717T14:08:55"); }, "date:19980717T14:08:55"},
        {[](list_t *l) { api().put_b64(l, "Zm9v"); }, "b64:Zm9v"},
        {[](list_t *l) { api().put_array(l, api().init()); }, "[[empty]]"},
        {[](list_t *l) { api().put_array(l, nullptr); }, "[[empty]]"},
        {[](list_t *l) { api().put_d(l, -0.1234567); }, "double:-0.123457"},
        {[](list_t *l) { api().put_d(l, 1e20); }, "double:100000000000000000000.000000"},
        {[](list_t *l) { api().put_i(l, -2147483647 - 1); }, "int:-2147483648"},
        {[](list_t *l) { api().put_s(l, ""); }, "string:"},
        {[](list_t *l) {
             // The alternative integer type renders with the same "int:" prefix, while an unknown
             // type number gives a placeholder instead of a failure.
             list_item_t *alt = api().item(LIST_TYPE_INT_ALT);
             alt->value.i = 9;
             api().put(l, alt);
             api().put(l, api().item(12345));
         },
         "int:9,\n<Unknown>"},
        {[](list_t *l) {
             list_t inner = nullptr, outer = nullptr;
             api().put_s(&inner, "deep");
             api().put_array(&outer, inner);
             api().put_s(&outer, "mid");
             api().put_array(l, outer);
             api().put_i(l, 0);
         },
         "[[string:deep],\nstring:mid],\nint:0"},
    };
    for (const auto &c : cases) {
        // Starting from init rather than null means that the first put of each builder must also
        // replace the marker.
        Owned o(api().init());
        c.build(&o.l);
        EXPECT_EQ(render(o.l), c.text);
    }
}

TEST(List, TextsAreCopied)
{
    char text[] = "mutable";
    Owned o;
    api().put_s(&o.l, text);
    api().put_date(&o.l, text);
    api().put_b64(&o.l, text);
    // If an item still pointed at the caller's array, it would now read "Xutable".
    text[0] = 'X';
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(api().at(o.l, i)->value.s, text);
        EXPECT_STREQ(api().at(o.l, i)->value.s, "mutable");
    }
    EXPECT_EQ(api().at(o.l, 1)->type, LIST_TYPE_DATE);
    EXPECT_EQ(api().at(o.l, 2)->type, LIST_TYPE_BASE64);
}

TEST(List, IndexingAndRemoval)
{
    Owned o;
    // Each value is ten times its index, so a value tells which item survived a removal.
    for (int i = 0; i < 5; ++i)
        api().put_i(&o.l, i * 10);
    EXPECT_EQ(api().size(o.l), 5);
    EXPECT_EQ(api().at(o.l, 4)->value.i, 40);
    EXPECT_EQ(api().at(o.l, 5), nullptr);
    EXPECT_EQ(api().at(o.l, -1), nullptr);
    EXPECT_EQ(api().last(o.l)->value.i, 40);

    // The rows run in turn on one list, so an index refers to what the row before left. Index 3
    // removes 40, because 20 is already gone.
    struct {
        int index, result;
        const char *after;
    } steps[] = {
        {5, 0, "int:0,\nint:10,\nint:20,\nint:30,\nint:40"}, // index equal to the size
        {-1, 0, "int:0,\nint:10,\nint:20,\nint:30,\nint:40"},
        {2, 1, "int:0,\nint:10,\nint:30,\nint:40"}, // middle
        {3, 1, "int:0,\nint:10,\nint:30"},          // last
        {0, 1, "int:10,\nint:30"},                  // first
        {0, 1, "int:30"},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(api().remove(&o.l, s.index), s.result) << s.index;
        EXPECT_EQ(render(o.l), s.after) << s.index;
    }
    // The only item: the caller's variable becomes null.
    EXPECT_EQ(api().remove(&o.l, 0), 1);
    // Removing the last item leaves null, not a marker item.
    EXPECT_EQ(o.l, nullptr);
    EXPECT_EQ(api().remove(&o.l, 0), 0);

    // Removing an item releases what it owns (ASan checks the nested list).
    list_t nested = nullptr;
    api().put_s(&nested, "inner");
    api().put_array(&o.l, nested);
    api().put_s(&o.l, "tail");
    EXPECT_EQ(api().remove(&o.l, 0), 1);
    EXPECT_EQ(render(o.l), "string:tail");
}

TEST(List, PutSpecialTypesByLook)
{
    // An optional sign and digits make an int, leading zeros included. A double needs a digit
    // after the point, so "1." stays text, as do an exponent and a leading blank.
    struct {
        const char *text;
        const char *item;
    } cases[] = {
        {"7", "int:7"},
        {"-12", "int:-12"},
        {"+0", "int:0"},
        {"007", "int:7"},
        {"2147483647", "int:2147483647"},
        {"-2147483648", "int:-2147483648"},
        {"000000000000002147483647", "int:2147483647"},
        // Outside the 32-bit range the digits are kept as text.
        {"2147483648", "string:2147483648"},
        {"-2147483649", "string:-2147483649"},
        {"99999999999999999999999", "string:99999999999999999999999"},
        {"7.0", "double:7.000000"},
        {".5", "double:0.500000"},
        {"-1.25", "double:-1.250000"},
        {"1.", "string:1."},
        {"1e5", "string:1e5"},
        {" 3", "string: 3"},
        {"abc", "string:abc"},
        {"", "string:"},
    };
    for (const auto &c : cases) {
        Owned o;
        api().put_special(&o.l, c.text);
        // Comparing with a vector of one also proves that exactly one item was added.
        EXPECT_EQ(describe(o.l), std::vector<std::string>{c.item}) << c.text;
    }
}

TEST(List, Split)
{
    // Each character of the delimiters splits by itself, and runs of them give no empty items:
    // "a,,12" yields a and 12. With no delimiters the whole text is one item.
    struct {
        const char *text, *delimiters;
        std::vector<std::string> items; // empty: the result is null
    } cases[] = {
        {"a,,12,-3,.5,1.", ",", {"string:a", "int:12", "int:-3", "double:0.500000", "string:1."}},
        {",,", ",", {}},
        {"", ",", {}},
        {"a b;c", " ;", {"string:a", "string:b", "string:c"}},
        {" 3", ",", {"string: 3"}},
        {",x,", ",", {"string:x"}},
        {"one", "", {"string:one"}},
        {"1 2  3", " ", {"int:1", "int:2", "int:3"}},
        {"5", ",", {"int:5"}},
    };
    for (const auto &c : cases) {
        Owned o(api().split(c.text, c.delimiters));
        // A text with nothing between its delimiters gives null rather than a marker list.
        if (c.items.empty()) {
            EXPECT_EQ(o.l, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(o.l, nullptr) << c.text;
        EXPECT_EQ(describe(o.l), c.items) << c.text;
    }
    EXPECT_EQ(api().split(nullptr, ","), nullptr);
    EXPECT_EQ(api().split("a,b", nullptr), nullptr);

    // The text itself is left as it was.
    char text[] = "x,y";
    // Uses a writable array, since a splitter that cut the text in place, as strtok does, would
    // leave just "x" here.
    Owned o(api().split(text, ","));
    EXPECT_STREQ(text, "x,y");
    EXPECT_EQ(render(o.l), "string:x,\nstring:y");
}

TEST(List, FreeReleasesNestedListsAndClearsTheVariable)
{
    list_t deepest = nullptr;
    api().put_s(&deepest, "leaf");
    api().put_b64(&deepest, "QUJD");
    list_t middle = api().init();
    api().put_array(&middle, deepest);
    api().put_date(&middle, "today");
    list_t top = nullptr;
    api().put_i(&top, 1);
    api().put_array(&top, middle);
    api().put_array(&top, api().init());
    EXPECT_EQ(render(top), "int:1,\n[[string:leaf,\nb64:QUJD],\ndate:today],\n[[empty]]");
    // One call must release all the levels, so deepest and middle may not be used or freed after
    // it.
    api().free_list(&top);
    EXPECT_EQ(top, nullptr);

    // A list holding just the marker also has to be released.
    list_t marker = api().init();
    api().free_list(&marker);
    EXPECT_EQ(marker, nullptr);
    api().free_list(&marker); // a null list is fine
    EXPECT_EQ(marker, nullptr);
}
