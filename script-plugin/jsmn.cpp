// JSON tokenizer: one pass over the text, character by character, into the
// caller's token array. Nothing is allocated.
#include "jsmn.h"

#include <array>
#include <cstdint>

namespace {

// What a byte means outside a string, in the middle of a primitive.
enum : uint8_t { PART = 0, ENDS = 1, BAD = 2 };

constexpr std::array<uint8_t, 256> primitive_classes()
{
    std::array<uint8_t, 256> table{};
    for (size_t c = 0; c < table.size(); ++c)
        table[c] = (c < 32 || c >= 127) ? BAD : PART;
    for (char c : {'\t', '\n', '\r', ' ', ',', ':', ']', '}', '\0'})
        table[static_cast<unsigned char>(c)] = ENDS;
    return table;
}
constexpr std::array<uint8_t, 256> primitive_class = primitive_classes();

// Bytes that need a look inside a string: its end, an escape, a zero byte.
constexpr std::array<bool, 256> string_specials()
{
    std::array<bool, 256> table{};
    table['"'] = table['\\'] = table['\0'] = true;
    return table;
}
constexpr std::array<bool, 256> string_special = string_specials();

inline bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

inline bool is_container(const json_token_t &t) { return t.type == JSON_OBJECT || t.type == JSON_ARRAY; }

// The indexes of the most recently opened containers that are still open,
// innermost last. Every closing bracket and every comma after an object
// member needs the innermost open container; looking it up here spares a
// walk back over all the tokens stored inside it, which would make a long
// array of objects quadratic. When the nesting is deeper than the cache, or
// a call continues with tokens of an earlier call, the open containers
// below the cache are found by that walk instead: the answer is the same.
class open_containers {
public:
    explicit open_containers(bool more_below) : more_below_(more_below) {}

    void push(int32_t index)
    {
        top_ = (top_ + 1) % slots;
        index_[top_] = index;
        if (depth_ < slots)
            ++depth_;
        else
            more_below_ = true; // the oldest entry was overwritten
    }

    // Forgets the innermost entry, which the caller has just closed.
    void pop()
    {
        top_ = (top_ + slots - 1) % slots;
        --depth_;
    }

    // The innermost open container among tokens[0..below-1], or -1.
    int32_t innermost(const json_token_t *tokens, int32_t below)
    {
        if (depth_ > 0)
            return index_[top_];
        if (!more_below_)
            return -1;
        for (int32_t i = below - 1; i >= 0; --i) {
            if (tokens[i].end == -1 && is_container(tokens[i])) {
                push(i);
                more_below_ = true; // push() cannot know what lies below i
                return i;
            }
        }
        more_below_ = false;
        return -1;
    }

private:
    static constexpr int slots = 64;
    int32_t index_[slots];
    int top_ = slots - 1;
    int depth_ = 0;
    bool more_below_;
};

} // namespace

// The next free slot with start and end -1 and no children, its type left
// to the caller; null when all `capacity` slots are taken.
static json_token_t *jsmn_alloc_token(json_tokenizer_t *state, json_token_t *tokens, uint32_t capacity)
{
    if (state->next_token >= capacity)
        return nullptr;
    json_token_t *token = &tokens[state->next_token++];
    token->start = token->end = -1;
    token->child_count = 0;
    return token;
}

static void jsmn_fill_token(json_token_t *token, int type, int start, int end)
{
    token->type = type;
    token->start = start;
    token->end = end;
    token->child_count = 0;
}

// Scans the string whose opening quote is at position. On success position
// is left on the closing quote; on an error it is back on the opening one.
static int jsmn_parse_string(json_tokenizer_t *state, const char *text, size_t length, json_token_t *tokens,
                             uint32_t capacity)
{
    const uint32_t start = state->position;
    uint32_t pos = start + 1;
    for (;;) {
        while (pos < length && !string_special[static_cast<unsigned char>(text[pos])])
            ++pos;
        if (pos >= length || text[pos] == '\0')
            break;
        if (text[pos] == '"') {
            if (tokens) {
                json_token_t *token = jsmn_alloc_token(state, tokens, capacity);
                if (!token) {
                    state->position = start;
                    return JSON_NO_ROOM;
                }
                jsmn_fill_token(token, JSON_STRING, static_cast<int>(start + 1), static_cast<int>(pos));
            }
            state->position = pos;
            return 0;
        }
        // A backslash. As the last character of the text it is an ordinary
        // one, and the string then ends incomplete.
        if (pos + 1 < length) {
            ++pos;
            switch (text[pos]) {
            case '"':
            case '/':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                // Up to four hex digits; the end of the text or a zero byte
                // among them is left for the loop above to find.
                ++pos;
                for (int digits = 0; digits < 4 && pos < length && text[pos] != '\0'; ++digits, ++pos) {
                    if (!is_hex(static_cast<unsigned char>(text[pos]))) {
                        state->position = start;
                        return JSON_INVALID;
                    }
                }
                --pos; // on the last digit read, or on the u
                break;
            default: // a zero byte included
                state->position = start;
                return JSON_INVALID;
            }
        }
        ++pos;
    }
    state->position = start;
    return JSON_INCOMPLETE;
}

// Scans the primitive whose first character is at position. On success
// position is left on its last character, so that the caller's step lands
// on the character that ended it; on an error it is back on the first.
static int jsmn_parse_primitive(json_tokenizer_t *state, const char *text, size_t length, json_token_t *tokens,
                                uint32_t capacity)
{
    const uint32_t start = state->position;
    uint32_t pos = start;
    for (; pos < length; ++pos) {
        uint8_t kind = primitive_class[static_cast<unsigned char>(text[pos])];
        if (kind == ENDS)
            break;
        if (kind == BAD) {
            state->position = start;
            return JSON_INVALID;
        }
    }
    if (tokens) {
        json_token_t *token = jsmn_alloc_token(state, tokens, capacity);
        if (!token) {
            state->position = start;
            return JSON_NO_ROOM;
        }
        jsmn_fill_token(token, JSON_PRIMITIVE, static_cast<int>(start), static_cast<int>(pos));
    }
    state->position = pos - 1; // pos > start: the first character is never an ending one
    return 0;
}

void jsmn_init(json_tokenizer_t *state)
{
    state->position = 0;
    state->next_token = 0;
    state->parent = -1;
}

namespace {

// Closes the innermost open container for the closing bracket at position,
// which wants `type`. Returns 0 or JSON_INVALID.
int close_container(json_tokenizer_t *state, json_token_t *tokens, open_containers &open, int type)
{
    int32_t stored = static_cast<int32_t>(state->next_token);
    int32_t index = open.innermost(tokens, stored);
    if (index == -1 || tokens[index].type != type)
        return JSON_INVALID;
    tokens[index].end = static_cast<int>(state->position + 1);
    open.pop();
    state->parent = open.innermost(tokens, index);
    return 0;
}

} // namespace

int jsmn_parse(json_tokenizer_t *state, const char *text, size_t length, json_token_t *tokens, uint32_t capacity)
{
    // Offsets are stored in ints: a longer text is read as if it ended there.
    if (length > INT32_MAX)
        length = INT32_MAX;
    // Work on a local copy: stores into the token array could otherwise
    // alias the state and force it back to memory on every character.
    json_tokenizer_t s = *state;
    open_containers open(s.next_token > 0);
    uint32_t count = s.next_token;
    int result = 0;
    for (; s.position < length && text[s.position] != '\0'; ++s.position) {
        char c = text[s.position];
        switch (c) {
        case '\t':
        case '\n':
        case '\r':
        case ' ':
            break;
        case '{':
        case '[': {
            ++count;
            if (!tokens)
                break;
            json_token_t *token = jsmn_alloc_token(&s, tokens, capacity);
            if (!token) {
                result = JSON_NO_ROOM;
                goto done;
            }
            if (s.parent != -1)
                tokens[s.parent].child_count++;
            token->type = c == '{' ? JSON_OBJECT : JSON_ARRAY;
            token->start = static_cast<int>(s.position);
            s.parent = static_cast<int32_t>(s.next_token - 1);
            open.push(s.parent);
            break;
        }
        case '}':
        case ']':
            if (tokens && (result = close_container(&s, tokens, open, c == '}' ? JSON_OBJECT : JSON_ARRAY)))
                goto done;
            break;
        case ':':
            s.parent = static_cast<int32_t>(s.next_token) - 1;
            break;
        case ',':
            if (tokens && s.parent != -1 && !is_container(tokens[s.parent])) {
                int32_t index = open.innermost(tokens, static_cast<int32_t>(s.next_token));
                if (index != -1)
                    s.parent = index;
            }
            break;
        default:
            result = c == '"' ? jsmn_parse_string(&s, text, length, tokens, capacity)
                              : jsmn_parse_primitive(&s, text, length, tokens, capacity);
            if (result)
                goto done;
            ++count;
            if (tokens && s.parent != -1)
                tokens[s.parent].child_count++;
            break;
        }
    }
    if (tokens && open.innermost(tokens, static_cast<int32_t>(s.next_token)) != -1)
        result = JSON_INCOMPLETE;
    else
        result = static_cast<int>(count);
done:
    *state = s;
    return result;
}
