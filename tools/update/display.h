// How zelvanor-update shows the model: a live line on a terminal, or one
// tab-separated record per change for scripts.
#pragma once

#include <cstdio>
#include <string>

#include "app/model.h"

namespace zv {

class Display {
 public:
  Display(Model& model, bool terminal, std::FILE* out);
  ~Display();

  // Writes whatever changed since the last call. Called after every step of
  // the main loop and after direct calls into the model.
  void flush();
  // Terminal only: advances the moving marker of an unknown progress.
  void tick();
  // The end: the live line gives way to the final state as plain lines.
  void finish();
  // Interrupted: leaves the terminal on a fresh line, writes nothing else.
  void abandon();
  // Shows `text` in place of the detail (empty: the detail again) until the
  // model's display changes.
  void note(std::string text);

  // The model's headline or detail in a terminal's words: there are no
  // buttons to press, and nothing starts the installed game.
  static std::string terminalWords(std::string text);
  // Control characters (C0, DEL, C1) as spaces.
  static std::string oneField(const std::string& s);

  // The live line in `room` columns: headline, bar, percentage and detail,
  // dropping the speed, the amounts, the headline and the bar, in this order,
  // until it fits; the percentage and the time left stay.
  static std::string liveLine(const std::string& status, double progress, const std::string& detail,
                              unsigned frame, int room);

  // One record of the script form: state, status, detail, progress.
  static std::string record(UIState state, const std::string& status, const std::string& detail,
                            double progress);
  // The record of a run that ended ready, written just before its ready
  // record: "summary", the summary line, the version installed now and the
  // bytes downloaded, in the same four tab-separated fields.
  static std::string summaryRecord(const RunSummary& r);

 private:
  void emit();
  void drawLive();
  std::string status() const;
  std::string detail() const;

  Model& model_;
  bool terminal_;
  std::FILE* out_;
  int observer_ = 0;
  bool pending_ = false;
  std::string note_;
  bool liveShown_ = false;
  bool summaryWritten_ = false;
  unsigned frame_ = 0;
};

}  // namespace zv
