#include "hub/narration/narration_ops.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/coded.h"
#include "base/file.h"
#include "hub/clock.h"
#include "hub/narration/narration.h"
#include "hub/picks/delivery.h"
#include "hub/picks/picks.h"
#include "js/strings.h"
#include "narrate/recordings.h"
#include "narrate/transcribe.h"
#include "task/after.h"

namespace kst::hub {
namespace {

// The hub log as the transcription service writes to it.
narrate::LogLine LogFor(Hub& hub) {
  return [logger = hub.logger()](const js::Array& values) {
    std::string line;
    for (const js::Value& v : values) {
      if (!line.empty()) line += ' ';
      line += v.IsString() ? v.AsString() : LogValueString(v);
    }
    logger.Log(line);
  };
}

std::string RunId(const js::Object& m) { return js::Str(m.Get("narration")); }

narrate::Transcript DeviceTranscript(const js::Object& m, double duration) {
  narrate::Transcript t;
  const js::Value& words = m.Get("words");
  if (words.IsArray()) {
    for (const js::Value& w : words.AsArray()) {
      const js::Value& text_v = js::Get(w, "text");
      const std::string text =
          js::Trim(js::Truthy(text_v) ? js::Str(text_v) : "");
      const double start = js::Number(js::Get(w, "start"));
      if (text.empty() || !std::isfinite(start)) continue;
      t.words.push_back({text, start, js::Number(js::Get(w, "end"))});
    }
  }
  if (m.Get("text").IsString()) {
    t.text = m.Get("text").AsString();
  } else {
    for (const narrate::Word& w : t.words) {
      if (!t.text.empty()) t.text += ' ';
      t.text += w.text;
    }
  }
  t.duration = duration;
  t.source = js::Truthy(m.Get("source")) ? js::Str(m.Get("source")) : "device";
  return t;
}

}  // namespace

Result<js::Value> OpNarrateStart(Hub& hub, const ConnRef& c,
                                 const js::Object& m) {
  if (NarrationRunRef old = hub.narration.run) {
    for (const PickRef& p : old->picks) {
      p->narrate = false;
      ++p->revision;
    }
  }
  auto run = std::make_shared<NarrationRun>();
  run->id = "nr" + std::to_string(++hub.narration.counter);
  run->at = Now();
  run->conn = c;
  if (m.Get("front").IsObject()) run->front = m.Get("front").AsObject();
  run->practice = m.Get("practice") == js::Value(true);
  hub.narration.run = run;
  if (!run->practice) TellNarrating(hub, run->id, true, false);
  hub.Log("narrate", run->id, run->practice ? "started (practice)" : "started");
  return js::Value(js::NewObject("id", run->id, "at", run->at));
}

Result<js::Value> OpNarrateLock(Hub& hub, const ConnRef&, const js::Object& m) {
  const NarrationRunRef run = hub.narration.run;
  if (!run || run->id != RunId(m)) return js::Value(false);
  run->locked = true;
  TellNarrating(hub, run->id, true, true);
  hub.Log("narrate", run->id, "hands-free");
  return js::Value(true);
}

Result<js::Value> OpNarrateCancel(Hub& hub, const ConnRef&,
                                  const js::Object& m) {
  const std::string id = RunId(m);
  if (auto it = hub.narration.kept.find(id); it != hub.narration.kept.end()) {
    KeptNarrationRef kept = it->second;
    hub.narration.kept.erase(it);
    if (kept->stop_timer) kept->stop_timer();
    DropPicks(hub, kept->run->picks);
    if (!kept->file.empty()) {
      const std::string file = kept->file;
      hub.rt.Block([&] { narrate::DropRecording(file); });
    }
    hub.Log("narrate", id, "kept narration given up");
    return js::Value(true);
  }
  const NarrationRunRef run = hub.narration.run;
  if (!run || run->id != id) return js::Value(false);
  if (!run->practice) TellNarrating(hub, run->id, false, false);
  hub.Log("narrate", id, "cancelled",
          std::to_string(run->picks.size()) + " pick(s) dropped");
  hub.narration.run = nullptr;
  DropPicks(hub, run->picks);
  return js::Value(true);
}

Result<js::Value> OpNarrateStop(Hub& hub, const ConnRef&, const js::Object& m) {
  const NarrationRunRef run = hub.narration.run;
  if (!run || run->id != RunId(m)) return Fail("no narration in progress");
  hub.narration.run = nullptr;
  // Picks on their way when the user stopped still belong to this run:
  // it takes them until its pause ends.
  hub.narration.stopping = run;
  if (!run->practice) TellNarrating(hub, run->id, false, false);
  const double stop_at = Now();
  NarrationPause(hub, kStopPause);
  if (hub.narration.stopping == run) hub.narration.stopping = nullptr;

  double started_at = js::Number(m.Get("startedAt"));
  if (std::isnan(started_at) || started_at == 0) started_at = run->at;
  const std::string audio = DecodeBase64Prefix(
      js::Truthy(m.Get("audio")) ? js::Str(m.Get("audio")) : "");
  const std::string mime =
      js::Truthy(m.Get("mime")) ? js::Str(m.Get("mime")) : "audio/wav";
  const std::string key = NarrationKey(hub);
  const narrate::LogLine log = LogFor(hub);
  const bool practice = run->practice;
  Result<narrate::Transcript> transcript = hub.rt.BlockErr([&] {
    return narrate::Transcribe(audio, mime, key, log, practice,
                               task::RuntimeAfter(hub.rt));
  });
  if (!transcript) {
    if (practice) {
      DropPicks(hub, run->picks);
      return Fail(transcript.error());
    }
    return Fail(
        KeepNarration(hub, run, audio, mime, transcript.error(), started_at));
  }
  Result<js::Value> reply =
      FinishNarration(hub, run, *transcript, started_at, stop_at);
  if (reply && practice && reply->IsObject()) {
    js::Object o = reply->AsObject();
    o.Set("practice", true);
  }
  return reply;
}

Result<js::Value> OpNarrateRetry(Hub& hub, const ConnRef&,
                                 const js::Object& m) {
  const std::string id = RunId(m);
  auto it = hub.narration.kept.find(id);
  if (it == hub.narration.kept.end()) {
    return Fail(CodedError(
        "That narration is no longer waiting (delivered, or dropped after an "
        "hour). Its recording is in ~/.kestrine/narrations.",
        "no_narration"));
  }
  const KeptNarrationRef kept = it->second;
  const double retry_at = Now();
  narrate::Transcript transcript;
  if (m.Get("words").IsArray() || m.Get("text").IsString()) {
    transcript = DeviceTranscript(m, kept->duration);
  } else {
    if (kept->file.empty()) {
      // Nothing was written to transcribe again; only the device's text
      // can finish this one.
      return Fail(CodedError(
          "The recording of that narration could not be saved, so it "
          "cannot be transcribed again; send its text instead.",
          "",
          js::Value(
              js::NewObject("kept", false, "narration", id, "file", ""))));
    }
    const std::string file = kept->file;
    const std::string mime = kept->mime;
    const std::string key = NarrationKey(hub);
    const narrate::LogLine log = LogFor(hub);
    Result<narrate::Transcript> t = hub.rt.BlockErr([&] {
      Result<std::string> audio = ReadFile(file);
      return narrate::Transcribe(audio ? *audio : "", mime, key, log, false,
                                 task::RuntimeAfter(hub.rt));
    });
    if (!t) return Fail(KeptError(t.error(), true, id, file));
    transcript = std::move(*t);
  }
  auto now = hub.narration.kept.find(id);
  if (now == hub.narration.kept.end() || now->second != kept) {
    return Fail(
        CodedError("That narration was already delivered.", "no_narration"));
  }
  hub.narration.kept.erase(now);
  if (kept->stop_timer) kept->stop_timer();
  if (!kept->file.empty()) {
    const std::string file = kept->file;
    hub.rt.Block([&] { narrate::DropRecording(file); });
  }
  hub.Log("narrate", id, "retried:", transcript.source);
  return FinishNarration(hub, kept->run, transcript, kept->start, retry_at);
}

Result<js::Value> OpNarration(Hub& hub, const ConnRef& c, const js::Object& m) {
  if (!c->uplink) return Fail("narration is for the machine with the browser");
  const std::string session = js::Str(m.Get("session"));
  // A linked machine addresses only this machine's own sessions, never
  // those it carries here itself or that another link carries.
  const SessionRef s = hub.sessions.store.Get(session);
  if (!s || !s->host.empty()) return Failf("no session {} here", session);

  NarrationDone done;
  done.id = "nr" + std::to_string(++hub.narration.counter);
  done.text = js::Str(m.Get("text"));
  done.created_at = Now();
  if (m.Get("picks").IsArray()) {
    for (const js::Value& v : m.Get("picks").AsArray()) {
      PickRef p = FindPick(hub, js::Str(v));
      // Only a pick this same link handed over for a narration, and not
      // yet delivered, may be routed from over there.
      if (!p || !p->narrate) continue;
      auto from = hub.picks.conns.find(p->id);
      if (from == hub.picks.conns.end() || from->second != c) continue;
      p->narrate = false;
      p->session = session;
      p->narration = done.id;
      ++p->revision;
      done.picks.push_back(p);
    }
  }
  RecordNarration(hub, done);
  PicksChanged(hub, false);
  if (!done.picks.empty()) StartFirstUseNote(hub);
  PushNarration(hub, session, done.text, done.picks);
  return js::Value(true);
}

}  // namespace kst::hub
