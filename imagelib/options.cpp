// Command-line option parsing.
//
// Options are long names marked with one or two dashes ("-verbose" and
// "--verbose"); with short names allowed, a single dash followed by one
// letter is a short option. "--" ends the options, a lone "-" is an
// argument, and options may stand between arguments.
#include <cctype>
#include <cstring>
#include <sys/stat.h>

#include "internal.h"
#include "kestrix.h"

namespace {

const optEntry* find_long(const optEntry* table, const char* name, size_t length) {
    for (const optEntry* entry = table; entry->type != OPT_END; ++entry) {
        if (entry->longName != nullptr && strlen(entry->longName) == length &&
            strncmp(entry->longName, name, length) == 0)
            return entry;
    }
    return nullptr;
}

const optEntry* find_short(const optEntry* table, char name) {
    for (const optEntry* entry = table; entry->type != OPT_END; ++entry) {
        if (entry->shortName != 0 && entry->shortName == name) return entry;
    }
    return nullptr;
}

bool looks_like_number(const char* text) {
    if (*text == '.') ++text;
    return isdigit(static_cast<unsigned char>(*text)) != 0;
}

// A file whose name starts with a dash reads as an option: where one has
// the word's name, the message says how to name it.
[[noreturn]] void unknown_option(const char* text) {
    struct stat info;
    if (lstat(text, &info) == 0)
        pm_error("unrecognized option '%s'.  Use --help for usage\n"
                 "to name the file '%s', put -- before it (-- %s) or write ./%s",
                 text, text, text, text);
    pm_error("unrecognized option '%s'.  Use --help for usage", text);
}

// Stores an option's value where its entry says.
void take_value(const optEntry& entry, const char* value) {
    if (entry.type == OPT_STRING) {
        if (entry.arg != nullptr) *static_cast<const char**>(entry.arg) = value;
        return;
    }
    // OPT_UINT: decimal digits only, no sign, no spaces.
    unsigned long long number = 0;
    bool valid = *value != '\0';
    for (const char* c = value; *c != '\0' && valid; ++c) {
        valid = isdigit(static_cast<unsigned char>(*c)) != 0;
        number = number * 10 + static_cast<unsigned>(*c - '0');
        valid = valid && number <= 0xFFFFFFFFull;
    }
    if (!valid) pm_error("option '--%s' needs a whole number, not '%s'", entry.longName, value);
    if (entry.arg != nullptr)
        *static_cast<unsigned int*>(entry.arg) = static_cast<unsigned>(number);
}

}  // namespace

bool pm_is_option_word(const optStruct3& opt, const char* arg) {
    return arg[0] == '-' && arg[1] != '\0' && strcmp(arg, "--") != 0 &&
           !(opt.allowNegNum && looks_like_number(arg + 1));
}

const optEntry* pm_find_option(const optStruct3& opt, const char* arg) {
    const optEntry* entry = nullptr;
    if (opt.short_allowed && arg[1] != '-' && arg[2] == '\0')
        entry = find_short(opt.opt_table, arg[1]);
    if (entry == nullptr) {
        const LongOption option = pm_split_long_option(arg);
        entry = find_long(opt.opt_table, option.name, option.length);
    }
    return entry;
}

LongOption pm_split_long_option(const char* arg) {
    const char* name = arg + 1;
    if (*name == '-') ++name;
    const char* value = strchr(name, '=');
    return {name, value ? static_cast<size_t>(value - name) : strlen(name), value};
}

void pm_option_takes_no_value(const char* arg) {
    pm_error("option '%s' takes no value", arg);
}

void optParseOptions3(int* argc, char** argv, optStruct3 opt,
                      size_t /*optStructSize*/, unsigned long /*flags*/) {
    for (optEntry* entry = opt.opt_table; entry->type != OPT_END; ++entry) {
        if (entry->specified != nullptr) *entry->specified = 0;
    }
    if (*argc < 1) return;  // not even a program name: nothing to parse

    pm_take_library_options(argc, argv, opt);

    int kept = 1;
    bool options_ended = false;
    for (int i = 1; i < *argc; ++i) {
        char* arg = argv[i];
        if (!options_ended && strcmp(arg, "--") == 0) {
            options_ended = true;
            continue;
        }
        if (options_ended || !pm_is_option_word(opt, arg)) {
            argv[kept++] = arg;
            continue;
        }

        const optEntry* entry = pm_find_option(opt, arg);
        if (entry == nullptr) unknown_option(arg);
        const LongOption option = pm_split_long_option(arg);
        if (entry->type == OPT_FLAG) {
            if (option.value != nullptr) pm_option_takes_no_value(arg);
        } else if (option.value != nullptr) {
            take_value(*entry, option.value + 1);
        } else {
            if (i + 1 >= *argc) pm_error("option '%s' needs a value", arg);
            take_value(*entry, argv[++i]);
        }
        if (entry->specified != nullptr) *entry->specified = 1;
    }
    argv[kept] = nullptr;
    *argc = kept;
}
