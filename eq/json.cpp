#include "eq/json.h"

#include <cstdlib>
#include <cstring>

// Only these four bytes; vertical tab, form feed and NUL are not whitespace
// here (strtod skips the first two on its own before a number).
static const char* skip_ws(const char* p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
    return p;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stores the code unit v (0..0xFFFF) as UTF-8 at out; returns the byte
// count. Surrogate halves are encoded like any other value, three bytes
// each, never paired into one four-byte sequence.
static int put_utf8(unsigned v, char* out)
{
    if (v < 0x80) {
        out[0] = (char)v;
        return 1;
    }
    if (v < 0x800) {
        out[0] = (char)(0xC0 | (v >> 6));
        out[1] = (char)(0x80 | (v & 0x3F));
        return 2;
    }
    out[0] = (char)(0xE0 | (v >> 12));
    out[1] = (char)(0x80 | ((v >> 6) & 0x3F));
    out[2] = (char)(0x80 | (v & 0x3F));
    return 3;
}

const char* mj__str(const char* p, char** out)
{
    if (*p != '"') return nullptr;
    p++;
    size_t cap = 16;
    size_t len = 0;
    char* buf = (char*)malloc(cap);
    if (!buf) return nullptr;
    for (;;) {
        char c = *p;
        if (c == '\0') break;
        if (c == '"') {
            buf[len] = '\0';
            *out = buf;
            return p + 1;
        }
        // Room for the longest step (three bytes) and the terminator.
        if (len + 4 >= cap) {
            char* grown = (char*)realloc(buf, cap * 2);
            if (!grown) break;
            buf = grown;
            cap *= 2;
        }
        if (c != '\\') {
            // Raw bytes, control bytes and non-UTF-8 included, go in as they are.
            buf[len++] = c;
            p++;
            continue;
        }
        char e = p[1];
        char lit = 0;
        switch (e) {
        case '"': lit = '"'; break;
        case '\\': lit = '\\'; break;
        case '/': lit = '/'; break;
        case 'b': lit = '\b'; break;
        case 'f': lit = '\f'; break;
        case 'n': lit = '\n'; break;
        case 'r': lit = '\r'; break;
        case 't': lit = '\t'; break;
        case 'u': {
            unsigned v = 0;
            int i = 0;
            // Stops at the first non-digit, so a NUL inside the four is never passed.
            for (; i < 4; i++) {
                int d = hex_digit(p[2 + i]);
                if (d < 0) break;
                v = (v << 4) | (unsigned)d;
            }
            if (i < 4) goto fail;
            len += (size_t)put_utf8(v, buf + len);
            p += 6;
            continue;
        }
        default:
            goto fail;
        }
        buf[len++] = lit;
        p += 2;
    }
fail:
    free(buf);
    return nullptr;
}

static mj_node* node_new(int type)
{
    mj_node* n = (mj_node*)calloc(1, sizeof(mj_node));
    if (n) n->type = type;
    return n;
}

static const char* read_value(const char* p, mj_node** out, int depth);

static const char* read_array(const char* p, mj_node** out, int depth)
{
    mj_node* arr = node_new(MJ_ARRAY);
    if (!arr) return nullptr;
    mj_node* tail = nullptr;
    p = skip_ws(p + 1);
    if (*p == ']') {
        *out = arr;
        return p + 1;
    }
    for (;;) {
        mj_node* item = nullptr;
        p = read_value(p, &item, depth);
        if (!p) break;
        if (tail) tail->next = item;
        else arr->child = item;
        tail = item;
        p = skip_ws(p);
        if (*p == ',') {
            p++;
            continue;
        }
        if (*p == ']') {
            *out = arr;
            return p + 1;
        }
        break;
    }
    mj_free(arr);
    return nullptr;
}

static const char* read_object(const char* p, mj_node** out, int depth)
{
    mj_node* obj = node_new(MJ_OBJECT);
    if (!obj) return nullptr;
    mj_node* tail = nullptr;
    p = skip_ws(p + 1);
    if (*p == '}') {
        *out = obj;
        return p + 1;
    }
    for (;;) {
        char* key = nullptr;
        p = mj__str(skip_ws(p), &key);
        if (!p) break;
        p = skip_ws(p);
        if (*p != ':') {
            free(key);
            break;
        }
        mj_node* item = nullptr;
        p = read_value(p + 1, &item, depth);
        if (!p) {
            free(key);
            break;
        }
        item->key = key;
        if (tail) tail->next = item;
        else obj->child = item;
        tail = item;
        p = skip_ws(p);
        if (*p == ',') {
            p++;
            continue;
        }
        if (*p == '}') {
            *out = obj;
            return p + 1;
        }
        break;
    }
    mj_free(obj);
    return nullptr;
}

// `depth` counts the arrays and objects enclosing p.
static const char* read_value(const char* p, mj_node** out, int depth)
{
    p = skip_ws(p);
    mj_node* n = nullptr;
    switch (*p) {
    case '"': {
        char* s = nullptr;
        const char* end = mj__str(p, &s);
        if (!end) return nullptr;
        n = node_new(MJ_STRING);
        if (!n) {
            free(s);
            return nullptr;
        }
        n->string = s;
        *out = n;
        return end;
    }
    case '[':
        if (depth >= MJ_MAX_DEPTH) return nullptr;
        return read_array(p, out, depth + 1);
    case '{':
        if (depth >= MJ_MAX_DEPTH) return nullptr;
        return read_object(p, out, depth + 1);
    // The literals are compared as prefixes: "truex" gives true and leaves
    // the x to whoever reads on.
    case 'f':
        if (strncmp(p, "false", 5) != 0) return nullptr;
        n = node_new(MJ_BOOL);
        if (!n) return nullptr;
        *out = n;
        return p + 5;
    case 't':
        if (strncmp(p, "true", 4) != 0) return nullptr;
        n = node_new(MJ_BOOL);
        if (!n) return nullptr;
        n->boolean = 1;
        *out = n;
        return p + 4;
    // A lower-case n is always the null literal, so "nan" fails while
    // strtod would take "NaN" below.
    case 'n':
        if (strncmp(p, "null", 4) != 0) return nullptr;
        n = node_new(MJ_NULL);
        if (!n) return nullptr;
        *out = n;
        return p + 4;
    default: {
        // Whatever strtod accepts is a number: +5, 0x10, .5, Infinity, NaN.
        // strtod follows LC_NUMERIC; the daemon never calls setlocale, so
        // the C locale's decimal point holds.
        char* end = nullptr;
        double v = strtod(p, &end);
        if (end == p) return nullptr;
        n = node_new(MJ_NUMBER);
        if (!n) return nullptr;
        n->number = v;
        *out = n;
        return end;
    }
    }
}

const char* mj__val(const char* p, mj_node** out)
{
    return read_value(p, out, 0);
}

void mj_free(mj_node* node)
{
    // Siblings in a loop; only the nesting recurses, and the reader bounds it.
    while (node) {
        mj_node* next = node->next;
        mj_free(node->child);
        free(node->string);
        free(node->key);
        free(node);
        node = next;
    }
}

const mj_node* mj_member(const mj_node* object, const char* name)
{
    if (!object) return nullptr;
    for (const mj_node* m = object->child; m; m = m->next) {
        if (m->key && strcmp(m->key, name) == 0) return m;
    }
    return nullptr;
}
