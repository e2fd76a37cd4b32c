// varnhost: the project's stand-in for the HMI/SCADA host. It loads a driver file by name,
// resolves its thirteen entry points and drives it against a simulated bus.
//
//   varnhost script FILE.json|-           run a host script, print the answers as JSON
//   varnhost show FILE                    device information, properties, channels
//   varnhost run FILE --board WORD ...    configure as a host would and show live values
//   varnhost bench FILE [--board WORD]    time passes on the real clock against their waits
//   varnhost serve FILE --board WORD ...  run the acquisition cycle, serve the channels over Modbus TCP
//   varnhost project new|add|set|remove|show|form|passwd DIR ...   a project folder's devices and users
//   varnhost up DIR                       run a project's devices, one Modbus TCP gateway for them all
//
// This file parses the command line and hands it to the command. Given an ARM driver, the varnhost
// for this machine runs its ARM build under qemu-arm; given a 32-bit x86 driver, its 32-bit x86
// build (core/otherbuild).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "varnhost/commands/bench.h"
#include "varnhost/commands/project.h"
#include "varnhost/commands/run.h"
#include "varnhost/commands/script.h"
#include "varnhost/commands/serve.h"
#include "varnhost/commands/show.h"
#include "varnhost/commands/up.h"
#include "varnhost/core/channels.h"
#include "varnhost/core/hardware.h"
#include "varnhost/core/otherbuild.h"
#include "varnhost/core/properties.h"
#include "varnhost/core/textcodec.h"

namespace {

using namespace varnhost;

// Reads the stream to its end into one string. The default-constructed iterator marks the end, so
// an empty standard input gives an empty text rather than an error.
std::string ReadAll(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

// Each --set text is split by SplitAssignment, which names "--set" in its errors. The order given
// is kept and repeats are kept, so the command receives every assignment as written.
PropertySets ParseSets(const std::vector<std::string>& sets) {
  PropertySets parsed;
  for (const auto& s : sets) parsed.push_back(SplitAssignment(s, "--set"));
  return parsed;
}

// serve: the device side runs in the varnhost build for the driver's machine, the network side here.
int Serve(const std::string& file, const ServeOptions& options, bool printMap, bool deviceSide, int argc, char** argv) {
  // A value here means the driver file belongs to another machine's build, not to this one.
  const auto other = OtherMachine(file);
  // --print-map is handled before the board check, so printing the map never needs --board. For
  // another machine's driver, the whole command line is handed to that build unchanged.
  if (printMap) return other ? RunOtherBuild(*other, argc, argv, nullptr) : PrintServeMap(file, options);
  // Neither a simulated board nor real ports leaves the device side nothing to talk to. It is
  // refused here, before any process is started.
  if (options.board.empty() && !options.hardware)
    throw CLI::ValidationError("--board",
                               "serve needs --board WORD (a simulated board behind the ports), or "
                               "--hardware on a real target");
  // The device side is the child started below with --device-side appended. It talks to its
  // network side through the descriptors it is given.
  if (deviceSide) {
    // The duplicate must be taken before the dup2 below: once descriptor 1 points at standard
    // error, the original standard output could no longer be recovered.
    const int out = dup(1);  // the frames; anything else printed goes to standard error
    // From here on, any ordinary print lands on standard error. Only the saved descriptor carries
    // frames, so a stray message cannot corrupt the stream the network side reads.
    dup2(2, 1);
    // Standard input (0) is the frame input and the saved copy of standard output is the frame
    // output.
    return ServeDevice(file, options, 0, out);
  }
#ifdef VARNHOST_MODBUS
  // The device side's command line: the program to start, then this command's own arguments.
  std::vector<std::string> command;
  if (other) {
    std::string program;
    // OtherBuildCommand fills in the program path as well as returning the words that start it.
    // The path is checked next so a missing build is reported by name, not by a failed start.
    command = OtherBuildCommand(*other, program);
    if (access(program.c_str(), X_OK) != 0)
      throw std::runtime_error("the " + std::string(MachineWords(*other)) + " build of varnhost is missing (" +
                               program + ")");
  } else {
    // The driver is for this machine, so the device side runs this same varnhost.
    command = {SelfPath()};
  }
  // argv[0] is skipped because the program is already the first word. Every other argument is
  // passed on as given.
  for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
  // The appended flag sends the child down the device-side branch above instead of starting
  // another network side.
  command.emplace_back("--device-side");
  return ServeNetwork(options, command);
#else
  (void)argc;
  (void)argv;
  throw std::runtime_error("this build of varnhost serves no network: run the varnhost for this machine");
#endif
}

// The options of run and serve that belong to the simulated bus or to real ports.
struct BusOptions {
  // Pointers to the parsed options, so a later check can ask how often each was given. input and
  // base are filled in by the caller, not by AddBusOptions.
  CLI::Option *input, *base, *ports, *allowSystemPorts;
};

// --board or --hardware, and the options of real ports, as run and serve take them.
BusOptions AddBusOptions(CLI::App* command, std::string& board, bool& hardware, std::string& portsText,
                         bool& allowSystemPorts) {
  // --board and --hardware exclude each other in both directions, so CLI11 rejects either order on
  // the command line.
  auto* boardOption = command->add_option("--board", board, "the simulated board behind the ports");
  auto* hardwareOption = command->add_flag("--hardware", hardware,
                                           "use the real ports of this machine (a real target, as root) instead of a "
                                           "board: only the board's own ports, from its base address property");
  boardOption->excludes(hardwareOption);
  hardwareOption->excludes(boardOption);
  // Only ports and allowSystemPorts are set here. input and base stay null, and each caller builds
  // its own BusOptions with its --input and --base options for HardwareOptions.
  BusOptions bus{};
  bus.ports = command->add_option("--ports", portsText, "FIRST-LAST: with --hardware, the ports granted instead");
  bus.allowSystemPorts =
      command->add_flag("--allow-system-ports", allowSystemPorts,
                        "with --hardware: the ports may reach the PC's own devices (timer, PIC, ...)");
  return bus;
}

// Options of the simulated bus mean nothing on real ports, and real ports are asked for alone. The
// ports granted in place of the board's own, when --ports names them.
std::optional<PortRange> HardwareOptions(bool hardware, const BusOptions& o, const std::string& portsText) {
  // Without --hardware, the real-port options are refused. When both are given, --ports is the one
  // named in the error.
  if (!hardware) {
    if (o.ports->count() > 0 || o.allowSystemPorts->count() > 0)
      throw CLI::ValidationError(o.ports->count() > 0 ? "--ports" : "--allow-system-ports", "is for --hardware only");
    return std::nullopt;
  }
  // With --hardware, the options that only shape a simulated board are refused one at a time,
  // --input first.
  if (o.input->count() > 0)
    throw CLI::ValidationError("--input", "sets a simulated board's input; --hardware reads the real board");
  if (o.base->count() > 0)
    throw CLI::ValidationError("--base",
                               "places a simulated board; under --hardware the base is the driver's base address "
                               "property (--set it)");
  // No value returned means the board's own ports, taken later from the driver's base address
  // property. A value is the range --ports asked for, parsed here so a bad range fails before
  // anything runs.
  if (o.ports->count() > 0) return ParsePortRange(portsText);
  return std::nullopt;
}

// Every command answers --version; its vector options take one value each, so a repeated option
// never swallows the FILE that follows it.
void CommonOptions(CLI::App* command) {
  // The version text is compiled in from VARNHOST_VERSION.
  command->set_version_flag("--version", "varnhost " VARNHOST_VERSION);
  // Only named options that take values are limited to one value per occurrence; flags and
  // positionals are left as they are. For example, in `show --set A=1 drv.so` the file stays FILE
  // instead of becoming a second --set value. Options added after this call are not covered, which
  // is why main calls it only once every option exists.
  for (CLI::Option* option : command->get_options())
    if (option->get_type_size_max() > 0 && !option->get_positional()) option->allow_extra_args(false);
}

// A file the run writes at its end or as it goes can be written: refused before the first cycle.
void CheckWritable(const std::string& path, const std::string& what) {
  // A path with no folder part, such as "trace.vcd", is checked against the current folder ".".
  const std::filesystem::path file(path);
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  // Refused when the folder cannot be written, when the path is a folder, or when the file exists
  // but cannot be written. A file that does not exist yet, in a writable folder, passes.
  if (access(folder.c_str(), W_OK) != 0 || std::filesystem::is_directory(file) ||
      (access(file.c_str(), F_OK) == 0 && access(file.c_str(), W_OK) != 0))
    throw std::runtime_error("cannot write " + what + " " + path);
}

// Help and --version end with 0; any other parser error is a usage error: one line, exit 2.
int ParseFailure(const CLI::App& app, const CLI::Error& e, int argc, char** argv) {
  // Help and --version arrive as errors with exit code 0. app.exit prints what they carry and
  // returns that code.
  if (e.get_exit_code() == 0) return app.exit(e);
  // A first word that is no command: name the commands rather than ask for one.
  if (argc > 1 && argv[1][0] != '-' && app.get_subcommands().empty()) {
    std::string commands;
    // Hidden commands have an empty group, so they are left out of the list shown to the user.
    for (const CLI::App* command : app.get_subcommands({}))
      if (!command->get_group().empty()) commands += (commands.empty() ? "" : ", ") + command->get_name();
    std::cerr << "varnhost: no command \"" << argv[1] << "\" (the commands: " << commands << ")\n";
    return 2;
  }
  // Every other parser or validation error becomes one line on standard error with exit 2. This
  // covers the ValidationErrors thrown from dispatch as well.
  std::cerr << "varnhost: " << OneLine(e.what()) << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Each subcommand below writes into local variables that dispatch reads after parsing. None of
  // them is read before app.parse succeeds.
  CLI::App app{"varnhost: the host stand-in that loads a driver file and drives it against a simulated bus"};
  // Exactly one command is required. This lets dispatch treat run as the remaining case once every
  // other command has been checked.
  app.require_subcommand(1);

  std::string scriptFile;
  ScriptOptions scriptOptions;
  bool pretty = false;
  auto* script = app.add_subcommand("script", "run a host script (JSON) and print the answers as JSON");
  script->add_option("FILE", scriptFile, "the script, or - for standard input")->required();
  // A watchdog of 0 means no limit, as the help text tells the user.
  script->add_option("--watchdog", scriptOptions.watchdogSeconds, "seconds a driver call may take (0: no limit)");
  script->add_flag("--pretty", pretty, "indent the answer");
  script->add_option("--vcd", scriptOptions.vcdPath, "write the bus trace to this file as a Value Change Dump");

  std::string showFile;
  ShowOptions showOptions;
  std::vector<std::string> showSets;
  auto* show = app.add_subcommand("show", "show a driver's device information, properties and channels");
  show->add_option("FILE", showFile, "the driver file")->required();
  show->add_option("--set", showSets, "NAME=TEXT: a property's value text for the pass whose waits are shown");
  show->add_option("--board", showOptions.board, "the simulated board for that pass (default: a floating bus)");
  show->add_flag("--json", showOptions.json, "one JSON document, with the stored settings order and register map");
  show->add_option("--markdown", showOptions.markdownPath,
                   "write the board sheet to this file (Markdown), or - for standard output");

  // clock starts at "virtual". Under --hardware it is only refused when --clock was given
  // explicitly with another value.
  std::string runFile, clock = "virtual";
  RunOptions runOptions;
  std::vector<std::string> sets, inputs;
  // The parsed base is copied into runOptions only when --base was given. The default 0 here never
  // reaches the command.
  uint32_t base = 0;
  auto* run = app.add_subcommand("run", "configure a driver as a host would, run acquisition cycles, show the values");
  run->add_option("FILE", runFile, "the driver file")->required();
  std::string portsText;
  BusOptions runBus = AddBusOptions(run, runOptions.board, runOptions.hardware, portsText, runOptions.allowSystemPorts);
  run->add_option("--set", sets, "NAME=TEXT: a property's value text before SvrSetProperty");
  // 0 cycles is allowed: the driver is configured and started, and no acquisition pass is run.
  run->add_option("--cycles", runOptions.cycles, "acquisition cycles (default 3)")->check(CLI::Range(0, 1000000));
  run->add_option("--write", runOptions.writes, "a write command, e.g. VARN_WRITE(5=2.5), sent before the cycles");
  auto* baseOption =
      run->add_option("--base", base,
                      "where the simulated board's base address jumpers sit: decimal, or hexadecimal with 0x (0x300 or "
                      "768; the driver's own base property may read hexadecimal without 0x)");
  auto* inputOption =
      run->add_option("--input", inputs, "NAME=VALUE: an input of the simulated board (a voltage, pins, a rate)");
  auto* clockOption =
      run->add_option("--clock", clock, "virtual (default) or real")->check(CLI::IsMember({"virtual", "real"}));
  run->add_option("--vcd", runOptions.vcdPath, "write the bus trace to this file as a Value Change Dump");
  run->add_flag("--json", runOptions.json, "one JSON document instead of the table");
  run->add_flag("--once", runOptions.once, "print every cycle in the plain form, even on a terminal");
  run->add_option("--channels", runOptions.channels,
                  "the channels the table shows: indexes, ranges (31-46) and names, comma-separated");
  // An empty group hides --feed from help. It is meant for the build for this machine, which draws
  // the view.
  run->add_flag("--feed", runOptions.feed)->group("");  // to the build for this machine, which draws the view

  std::string benchFile;
  BenchOptions benchOptions;
  std::vector<std::string> benchSets;
  auto* bench = app.add_subcommand("bench", "time acquisition passes on the real clock against their waits");
  bench->add_option("FILE", benchFile, "the driver file")->required();
  bench->add_option("--board", benchOptions.board, "the simulated board behind the ports (default: a floating bus)");
  bench->add_option("--set", benchSets, "NAME=TEXT: a property's value text before SvrSetProperty");
  bench->add_option("--cycles", benchOptions.cycles, "passes (default 5)")->check(CLI::Range(1, 100000));
  bench->add_flag("--json", benchOptions.json, "one JSON document instead of a table");

  std::string serveFile;
  ServeOptions serveOptions;
  std::vector<std::string> serveSets, serveInputs;
  // serveBase and serveUnit, like base, are copied into serveOptions only when their options were
  // counted, so leaving them out keeps the command's own defaults.
  uint32_t serveBase = 0;
  int serveUnit = 0;
  bool printMap = false, deviceSide = false;
  auto* serve = app.add_subcommand("serve",
                                   "run a driver's acquisition cycle continuously, its channels served over "
                                   "Modbus TCP");
  serve->add_option("FILE", serveFile, "the driver file")->required();
  std::string servePortsText;
  BusOptions serveBus =
      AddBusOptions(serve, serveOptions.board, serveOptions.hardware, servePortsText, serveOptions.allowSystemPorts);
  serve->add_option("--set", serveSets, "NAME=TEXT: a property's value text before SvrSetProperty");
  serve->add_option("--settings", serveOptions.settingsFile,
                    "the settings archive: read at the start if it is there, written back whenever it changes");
  serve->add_option("--listen", serveOptions.listen, "ADDRESS:PORT to listen on (default 127.0.0.1:502)");
  serve
      ->add_option("--cycle", serveOptions.cycleMs,
                   "milliseconds from the start of one pass to the next (default "
                   "1000)")
      ->check(CLI::Range(1, 3600000));
  serve->add_flag("--read-only", serveOptions.readOnly, "answer every write with exception 01");
  // A Modbus unit identifier fits in one byte, hence the range 0 to 255.
  auto* unitOption = serve->add_option("--unit", serveUnit, "answer only this unit identifier (default: any)")
                         ->check(CLI::Range(0, 255));
  serve->add_option("--trace", serveOptions.traceFile, "append every entry-point call and bus event, a JSON line each");
  auto* traceMaxOption = serve
                             ->add_option("--trace-max-bytes", serveOptions.traceMaxBytes,
                                          "with --trace: FILE becomes FILE.1 when the next line would pass N bytes")
                             ->check(CLI::Range(uint64_t(1), uint64_t(1) << 50));
  auto* serveInput = serve->add_option("--input", serveInputs, "NAME=VALUE: an input of the simulated board");
  auto* serveBaseOption =
      serve->add_option("--base", serveBase,
                        "where the simulated board's base address jumpers sit: decimal, or hexadecimal with 0x (0x300 "
                        "or 768; the driver's own base property may read hexadecimal without 0x)");
  serve->add_flag("--print-map", printMap, "print the Modbus register map of the driver's channels and end");
  auto* mapJsonOption =
      serve->add_flag("--json", serveOptions.mapJson, "with --print-map: the map as one JSON document");
  // Hidden and internal: Serve appends --device-side to the command line it starts, and that flag
  // selects the device branch in the child.
  serve->add_flag("--device-side", deviceSide)->group("");
  serve->add_flag("--under-runtime", serveOptions.underRuntime)->group("");

  UpOptions upOptions;
  auto* up = app.add_subcommand("up",
                                "run a project's devices, each in a process of its own, behind one Modbus TCP "
                                "gateway (the unit identifier picks the device)");
  // Unlike the other commands, up is not sent to another machine's build here. Without
  // VARNHOST_MODBUS it fails in dispatch.
  up->add_option("DIR", upOptions.dir, "the project folder (project.toml, devices/)")->required();
  up->add_option("--modbus", upOptions.modbus,
                 "ADDRESS:PORT of the gateway (default: the project's, else 127.0.0.1:1502)");
  up->add_option("--drivers", upOptions.driversDir,
                 "the folder of the driver files (default: the one above varnhost's)");
  up->add_option("--http", upOptions.http,
                 "ADDRESS:PORT of the web console, or off (default: the project's, else 127.0.0.1:8080)");
  up->add_option("--trace", upOptions.traceDir,
                 "a trace per device into this folder, NAME.jsonl, as serve --trace writes");
  up->add_option("--mqtt", upOptions.mqtt,
                 "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]: the Sparkplug B broker in place of the project's");

  // project: the devices of a project folder, configured through their configuration builds.
  ProjectOptions projectOptions;
  // Holding values for project add and set. dispatch copies them into projectOptions only when the
  // option was given, so an option left out stays distinct from an option given as 0.
  int projectCycle = 0, projectUnit = 0;
  uint32_t projectBase = 0;
  std::string projectPorts;
  auto* project = app.add_subcommand("project", "a project folder: its devices added, configured, changed, shown");
  project->require_subcommand(1);
  // Every project subcommand binds the same projectOptions fields. Only one of them parses, so the
  // fields never collide.
  auto projectCommand = [&](const char* name, const char* what, bool device) {
    CLI::App* command = project->add_subcommand(name, what);
    command->add_option("DIR", projectOptions.dir, "the project folder")->required();
    if (device) command->add_option("NAME", projectOptions.name, "the device")->required();
    command->add_option("--drivers", projectOptions.driversDir,
                        "the folder of the driver files (default: the one above varnhost's)");
    return command;
  };
  // The order matters: index 0 is new, and dispatch checks it by position.
  std::vector<CLI::App*> projectCommands;
  projectCommands.push_back(projectCommand("new", "make a new project folder", false));
  auto* projectAdd = projectCommand("add", "add a device: configured through its board's configuration build", true);
  auto* projectSet = projectCommand("set", "change a device and configure it again", true);
  projectCommands.push_back(projectAdd);
  projectCommands.push_back(projectSet);
  projectCommands.push_back(projectCommand("remove", "remove a device with its settings", true));
  auto* projectShow = projectCommand("show", "the devices and where each is reached", false);
  projectShow->add_flag("--json", projectOptions.json, "one JSON document");
  projectCommands.push_back(projectShow);
  auto* projectForm =
      projectCommand("form", "a device's properties, their choices and the channel table they give, as JSON", true);
  projectForm->add_option("--set", projectOptions.sets, "NAME=TEXT: a property's text in place (nothing is stored)");
  projectCommands.push_back(projectForm);
  // passwd is built directly because it names a USER, not a device NAME, and takes no --drivers
  // option.
  auto* projectPasswd =
      project->add_subcommand("passwd", "set a web console user's password (read from standard input) and role");
  projectPasswd->add_option("DIR", projectOptions.dir, "the project folder")->required();
  projectPasswd->add_option("USER", projectOptions.name, "the user")->required();
  projectPasswd->add_option("--role", projectOptions.role,
                            "viewer (reads) or operator (also writes and configures); default: the user's own, "
                            "else viewer");
  projectCommands.push_back(projectPasswd);
  // One option pointer per command in each vector, index 0 for add and 1 for set, following the
  // loop order below.
  std::vector<CLI::Option*> projectCycleOptions, projectUnitOptions, projectBaseOptions, projectPortsOptions,
      projectBuildOptions, projectInputOptions;
  std::string projectBuild;
  for (CLI::App* command : {projectAdd, projectSet}) {
    // Only add requires --board; set keeps the device's board unless told otherwise.
    if (command == projectAdd)
      command->add_option("--board", projectOptions.board, "the board word (tavrel, ...)")->required();
    command->add_option("--set", projectOptions.sets,
                        "NAME=TEXT: a property's value text, as the configuration build names it");
    projectBuildOptions.push_back(
        command->add_option("--build", projectBuild, "x86 (default), arm, or a runtime file (relative to DIR)"));
    projectCycleOptions.push_back(
        command->add_option("--cycle", projectCycle, "milliseconds between passes (default 1000, at least 10)"));
    projectUnitOptions.push_back(
        command->add_option("--unit", projectUnit, "the Modbus unit id (default: the lowest free)"));
    projectInputOptions.push_back(
        command->add_option("--input", projectOptions.inputs, "NAME=VALUE: an input of the simulated board"));
    projectBaseOptions.push_back(
        command->add_option("--base", projectBase, "the driver's base address property, as a number"));
    command->add_flag("--hardware", projectOptions.hardware, "the real ports of the machine it runs on");
    projectPortsOptions.push_back(
        command->add_option("--ports", projectPorts, "FIRST-LAST: with --hardware, the ports granted instead"));
    command->add_flag("--allow-system-ports", projectOptions.allowSystemPorts,
                      "with --hardware: the ports may reach the PC's own devices");
  }
  // --simulated exists only on set, to turn a --hardware device back into a simulated board.
  projectSet->add_flag("--simulated", projectOptions.simulated, "a simulated board again instead of the real ports");

  // These calls come after every option has been added, because CommonOptions only restricts the
  // options present when it runs.
  CommonOptions(&app);
  for (CLI::App* command : {script, show, run, bench, serve, up, project}) CommonOptions(command);
  for (CLI::App* command : projectCommands) CommonOptions(command);
  // Parse errors, help and --version all leave main through ParseFailure, before any command runs.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return ParseFailure(app, e, argc, argv);
  }
  // A reader that stops early (run ... | head -1) wants nothing more: end quietly. serve ends on its
  // own terms, the device side when its network side is gone.
  // project writes the scripts it runs into a pipe: a broken one is an error there, not an end.
  if (project->parsed())
    std::signal(SIGPIPE, SIG_IGN);
  else if (!serve->parsed() && !up->parsed())
    std::signal(SIGPIPE, [](int) { _exit(0); });

  // The checks run in a fixed order, project first. run is the fallthrough, which is safe only
  // because exactly one subcommand is required.
  const auto dispatch = [&]() -> int {
    if (project->parsed()) {
      // For any project command other than add, set's options are read. For new, show, form,
      // remove and passwd those options were never given, so their counts are 0 and nothing is
      // copied.
      const size_t given = projectAdd->parsed() ? 0 : 1;  // the options of add, else of set
      if (projectBuildOptions[given]->count() > 0) projectOptions.build = projectBuild;
      if (projectCycleOptions[given]->count() > 0) projectOptions.cycleMs = projectCycle;
      if (projectUnitOptions[given]->count() > 0) projectOptions.unit = projectUnit;
      if (projectBaseOptions[given]->count() > 0) projectOptions.base = projectBase;
      if (projectPortsOptions[given]->count() > 0) projectOptions.ports = projectPorts;
      // Records whether --input appeared at all, separately from how many values it gave.
      projectOptions.inputsGiven = projectInputOptions[given]->count() > 0;
#ifdef VARNHOST_PROJECT
      // projectCommands[0] is new. remove is the only command left when none of the others parsed.
      if (projectCommands[0]->parsed()) return ProjectNew(projectOptions);
      if (projectAdd->parsed()) return ProjectAdd(projectOptions);
      if (projectSet->parsed()) return ProjectSet(projectOptions);
      if (projectShow->parsed()) return ProjectShow(projectOptions);
      if (projectForm->parsed()) return ProjectForm(projectOptions);
      if (projectPasswd->parsed()) return ProjectPasswd(projectOptions);
      return ProjectRemove(projectOptions);
#else
      throw std::runtime_error("this build of varnhost keeps no projects: run the varnhost for this machine");
#endif
    }
    if (script->parsed()) {
      std::string text;
      // "-" reads the script from standard input. Any other word is a file path, and a missing
      // file exits 2.
      if (scriptFile == "-") {
        text = ReadAll(std::cin);
      } else {
        std::ifstream in(scriptFile);
        if (!in) {
          std::cerr << "varnhost: no such script file: " << scriptFile << "\n";
          return 2;
        }
        text = ReadAll(in);
      }
      // Parsing here does not throw: text that is not JSON is only marked discarded. It then goes
      // on to RunScript, which reports it.
      const auto parsed = nlohmann::json::parse(text, nullptr, false);
      // Only an object whose "driver" is a string can send the script to another machine's build.
      if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("driver") && parsed["driver"].is_string())
        if (const auto other = OtherMachine(parsed["driver"].get<std::string>()))
          return RunOtherBuild(*other, argc, argv, scriptFile == "-" ? &text : nullptr);
      // --pretty becomes a two-space indent of the JSON answer.
      if (pretty) scriptOptions.indent = 2;
      return RunScript(text, scriptOptions);
    }
    if (show->parsed()) {
      if (const auto other = OtherMachine(showFile)) return RunOtherBuild(*other, argc, argv, nullptr);
      // Both outputs would go to standard output, so the pair is refused before the driver is
      // loaded.
      if (showOptions.json && showOptions.markdownPath == "-")
        throw CLI::ValidationError("--markdown", "- and --json cannot both take standard output");
      showOptions.sets = ParseSets(showSets);
      return ShowDriver(showFile, showOptions);
    }
    if (bench->parsed()) {
      if (const auto other = OtherMachine(benchFile)) return RunOtherBuild(*other, argc, argv, nullptr);
      benchOptions.sets = ParseSets(benchSets);
      return BenchDriver(benchFile, benchOptions);
    }
    if (up->parsed()) {
#ifdef VARNHOST_MODBUS
      return RunUp(upOptions);
#else
      throw std::runtime_error("this build of varnhost runs no project: run the varnhost for this machine");
#endif
    }
    if (serve->parsed()) {
      // Each serve-only combination is refused before the device starts: --json without
      // --print-map, and --trace-max-bytes without --trace.
      if (mapJsonOption->count() > 0 && !printMap)
        throw CLI::ValidationError("--json", "is for --print-map (the map as one JSON document)");
      if (traceMaxOption->count() > 0 && serveOptions.traceFile.empty())
        throw CLI::ValidationError("--trace-max-bytes", "caps the file of --trace, which is not given");
      serveOptions.sets = ParseSets(serveSets);
      serveOptions.inputs = sim::ParseInputs(serveInputs);
      if (serveBaseOption->count() > 0) serveOptions.base = serveBase;
      if (unitOption->count() > 0) serveOptions.unit = serveUnit;
      // Serve's own option pointers are passed, so the errors name the options the user actually
      // typed.
      serveOptions.ports =
          HardwareOptions(serveOptions.hardware,
                          {serveInput, serveBaseOption, serveBus.ports, serveBus.allowSystemPorts}, servePortsText);
      return Serve(serveFile, serveOptions, printMap, deviceSide, argc, argv);
    }
    // Reached only for run, since every other command has returned by now.
    if (runOptions.board.empty() && !runOptions.hardware)
      throw CLI::ValidationError("--board",
                                 "run needs --board WORD (a simulated board), or --hardware on a real target");
    // Options of the simulated bus mean nothing on real ports, and real ports are asked for alone.
    if (runOptions.hardware && clockOption->count() > 0 && clock != "real")
      throw CLI::ValidationError("--clock", "under --hardware the waits take their real time");
    // The waveform file is checked before the first cycle, so a run does not end just as it would
    // have written it.
    if (!runOptions.vcdPath.empty()) CheckWritable(runOptions.vcdPath, "the waveform file");
    runOptions.ports = HardwareOptions(runOptions.hardware,
                                       {inputOption, baseOption, runBus.ports, runBus.allowSystemPorts}, portsText);
    // The results are discarded; each --write is read here only so a malformed one stops the run
    // before the driver is loaded or another build is started.
    for (const auto& command : runOptions.writes) ReadWriteCommand(command);
    // The other build gets the command line and runOptions before the --set and --input texts are
    // parsed here. The checks above have already run in this process.
    if (const auto other = OtherMachine(runFile)) return RunInOtherBuild(*other, argc, argv, runOptions);
    runOptions.sets = ParseSets(sets);
    runOptions.inputs = sim::ParseInputs(inputs);
    // --base is applied only when given, so a base left out stays the command's own default.
    if (baseOption->count() > 0) runOptions.base = base;
    runOptions.realClock = clock == "real";
    return RunDriver(runFile, runOptions);
  };
  int code = 0;
  try {
    code = dispatch();
  } catch (const CLI::Error& e) {
    // Errors thrown by the commands as CLI errors take the same one-line, exit-2 path as parse
    // errors. Any other exception gives its message as one line, also with exit 2.
    return ParseFailure(app, e, argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "varnhost: " << OneLine(e.what()) << "\n";
    return 2;
  }
  // What could not be written (a full disk, a closed terminal) is not a success.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "varnhost: cannot write standard output\n";
    // A failed write turns success into 1, but never hides a command's own nonzero code.
    return code == 0 ? 1 : code;
  }
  return code;
}
