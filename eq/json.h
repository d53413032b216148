// A small recursive-descent JSON reader for the equaliser document: turns a
// NUL-terminated text into a tree of zero-filled heap nodes. Strict about
// structure, lenient where noted (numbers are whatever strtod takes, raw
// control bytes in strings are kept, \u escapes are converted one by one).
// Private to the equaliser module; keeps no state and prints nothing.
// Control thread.
#pragma once

// Node kinds; an all-zero node is a null.
enum mj_kind {
    MJ_NULL = 0,
    MJ_BOOL = 1,
    MJ_NUMBER = 2,
    MJ_STRING = 3,
    MJ_ARRAY = 4,
    MJ_OBJECT = 5,
};

// Deepest nesting of arrays and objects that is read; one level more fails
// like any syntax fault. The reader recurses once per level, and the file
// comes from outside the system, so this keeps any text from exhausting the
// control thread's stack.
constexpr int MJ_MAX_DEPTH = 512;

// One JSON value. One calloc'd allocation per node.
struct mj_node {
    int type;        // mj_kind
    double number;   // MJ_NUMBER only
    int boolean;     // MJ_BOOL only: 1 true, 0 false
    char* string;    // MJ_STRING only: NUL-terminated, owned; null otherwise
    char* key;       // member name when the node is an object member; owned
    mj_node* child;  // first element or member of an array or object; owned
    mj_node* next;   // following sibling in the parent's list; owned
};

// Reads one value at `p` (leading whitespace skipped). Returns the position
// just after the value and stores the new tree, owned by the caller, in
// *out; returns null on failure, with *out unwritten and nothing allocated.
// What follows the value is left to the caller.
const char* mj__val(const char* p, mj_node** out);

// Reads a string at `p`, which must hold the opening double quote. Returns
// the position just after the closing quote and stores the decoded,
// NUL-terminated bytes (malloc'd, owned by the caller) in *out; null on
// failure, with *out unwritten and nothing allocated.
const char* mj__str(const char* p, char** out);

// Releases `node`, its subtree, its string and key, and every sibling that
// follows it through `next`. Null does nothing.
void mj_free(mj_node* node);

// First member of `object` whose key equals `name` byte for byte; null when
// there is none (or `object` is null). Later members of the same name are
// never returned.
const mj_node* mj_member(const mj_node* object, const char* name);
