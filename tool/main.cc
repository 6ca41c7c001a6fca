// ndx - look into, check, dump, load, salvage and rebuild an index file.
//
//   ndx info FILE [--json]          what the header says, users, records per index
//   ndx check FILE [--json]         every broken invariant; exit 0 sound, 1 problems
//   ndx stats FILE [--json]         trees, levels, fill, fragments per record
//   ndx dump FILE [--index N]... [-o OUT]  JSON lines: a head line, then one line a record
//   ndx load DUMP NEWFILE           a new file from a dump
//   ndx salvage DAMAGED NEWFILE     the records of every sound leaf, into a new file
//   ndx rebuild FILE                salvage, check and swap in; FILE.bak kept
//   ndx copy FILE NEWFILE           a consistent copy of a file in use
// Every subcommand takes --segments INDEX=TYPE,TYPE... (d: descending) for
// compound indexes. Exit codes: the table in tool.h.
#include <CLI/CLI.hpp>

#include "tool.h"

#ifndef NDX_PROJECT_VERSION
#error "the build gives the project's version"
#endif

using namespace ndxtool;

int main(int argc, char** argv) {
    CLI::App app{"ndx: look into, check, dump, load, salvage and rebuild an index file"};
    app.set_version_flag("--version", std::string("ndx ") + NDX_PROJECT_VERSION);
    app.require_subcommand(1);

    Options o;
    std::vector<std::string> segment_texts;
    std::string file, second;
    auto add_segments = [&](CLI::App* c) {
        c->add_option("--segments", segment_texts,
                      "segment list of a compound index: INDEX=TYPE,TYPE,... (type codes; a d after a "
                      "type: descending), repeatable")
            ->type_name("LIST");
    };
    auto reporting = [&](CLI::App* c) { c->add_flag("--json", o.json, "the report as JSON"); };
    auto waiting = [&](CLI::App* c) {
        c->add_option("--wait", o.wait,
                      "seconds to wait while another program holds the file's update lock, then fail as "
                      "busy (0: do not wait)")
            ->type_name("SECONDS")
            ->default_val(kDefaultWait)
            ->check(CLI::NonNegativeNumber);
    };

    CLI::App* info = app.add_subcommand("info", "what the header says, who has the file open, records per index");
    info->add_option("FILE", file, "the index file")->required();
    reporting(info);
    waiting(info);
    add_segments(info);
    CLI::App* check = app.add_subcommand("check", "every broken invariant with its node; exit 0 sound, 1 problems");
    check->add_option("FILE", file, "the index file")->required();
    reporting(check);
    waiting(check);
    add_segments(check);
    CLI::App* stats = app.add_subcommand("stats", "per tree and index: levels, fill, fragments per record");
    stats->add_option("FILE", file, "the index file")->required();
    reporting(stats);
    waiting(stats);
    add_segments(stats);
    CLI::App* dump = app.add_subcommand("dump", "JSON lines: the file's settings, then one line a record");
    dump->add_option("FILE", file, "the index file")->required();
    dump->add_option("--index", o.indexes, "dump only this index (repeatable)")->check(CLI::Range(1, 20));
    dump->add_option("-o,--output", o.output,
                     "write the dump to this file (complete or not at all; replaces a file of that name)")
        ->type_name("FILE");
    waiting(dump);
    add_segments(dump);
    CLI::App* load = app.add_subcommand("load", "build a new file from a dump (never over an existing file)");
    load->add_option("DUMP", file, "the dump (- for standard input)")->required();
    load->add_option("NEWFILE", second, "the file to build")->required();
    add_segments(load);
    CLI::App* salvage = app.add_subcommand("salvage", "recover the records of every sound leaf into a new file");
    salvage->add_option("DAMAGED", file, "the damaged file (only read)")->required();
    salvage->add_option("NEWFILE", second, "the file to build")->required();
    reporting(salvage);
    waiting(salvage);
    add_segments(salvage);
    CLI::App* rebuild = app.add_subcommand("rebuild", "salvage into a new file, check it and swap it in (FILE.bak kept)");
    rebuild->add_option("FILE", file, "the index file")->required();
    reporting(rebuild);
    waiting(rebuild);
    add_segments(rebuild);

    // The subcommand named, for the messages; --json anywhere makes every
    // error a JSON object, usage errors included.
    std::string named;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json") set_json_errors(true);
        if (std::string(argv[i]) == "--") break;
    }
    CLI::App* copy = app.add_subcommand("copy", "a consistent copy of a file in use, taken under its update lock");
    copy->add_option("FILE", file, "the index file")->required();
    copy->add_option("NEWFILE", second, "the copy to write (never over an existing file)")->required();
    waiting(copy);

    if (argc > 1 && argv[1][0] != '-') {
        for (const CLI::App* c : app.get_subcommands({})) if (c->get_name() == argv[1]) named = argv[1];
        if (named.empty()) return usage_error("", "'" + std::string(argv[1]) + "' is not a subcommand");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help, --version
            set_json_errors(false);
            return app.exit(e) == 0 ? kDone : kNoStart;
        }
        return usage_error(named, e.what());
    }
    for (const std::string& t : segment_texts) {
        std::string why;
        if (!o.segments.add(t, why)) return usage_error(named, why);
    }
    set_lock_wait(named, file, o.wait);
    if (info->parsed()) return run_info(file, o);
    if (check->parsed()) return run_check(file, o);
    if (stats->parsed()) return run_stats(file, o);
    if (dump->parsed()) return run_dump(file, o);
    if (load->parsed()) return run_load(file, second, o);
    if (salvage->parsed()) return run_salvage(file, second, o);
    if (rebuild->parsed()) return run_rebuild(file, o);
    if (copy->parsed()) return run_copy(file, second, o);
    return kNoStart;
}
