// The operator page of the local backend: answers the robot's WebRTC offer for one user through
// the backend's signalling routes, shows one live video per camera, and drives the recording
// over the robot's "control" data channel (commands out, statuses in).
//
// The page's state is kept in `window.tavemo` so that it can be inspected from the browser's
// console (and by the end-to-end tests).
//
// What the page shows is what the robot told it, and no more: the robot's last status; why its
// session ended (its "ended" status); the delivery figures it sends with each ended episode; an
// episode end that the backend refused, and why (the episode is still open there); a retry that
// did not happen, and why (the take goes on); the backend's last export with its dataset
// directory. Episodes are shown by the page's own numbers (1, 2, ...), as the robot's "recording"
// statuses give them. When the robot goes without a word (the link
// closes, ICE fails, or nothing arrives from it for a while) the page says so instead of showing
// its last status as current. When the backend cannot be reached, its polls back off and the log
// says so once, not once per request.
"use strict";

(() => {
  const OFFER_POLL_MS = 250;       // while waiting for the robot
  const CONNECTED_POLL_MS = 1000;  // while connected: only to notice the robot's next session
  const CANDIDATE_POLL_MS = 500;
  const PROGRESS_POLL_MS = 500;
  const MAX_BACKOFF_MS = 10000;    // failed polls are retried at doubling intervals up to this
  const SILENT_MS = 8000;          // nothing received from the robot for this long: it is not answering
  const MAX_LOG = 200;

  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  const app = {
    userId: null,
    link: "waiting for robot",   // "waiting for robot" | "connected" | "disconnected"
    robot: null,
    offerId: null,
    pc: null,
    channel: null,
    heardFromRobot: false,       // commands go out only after the robot's first message
    endRequested: false,         // this page sent "end" for the current session
    sessionEnded: false,         // this page ended the robot's session: the next one needs Connect
    ended: null,                 // {reason, error}: the robot's last word on why its session ended
    lastPhase: null,             // the robot's last status when the link went away
    silentFor: 0,                // ms since anything arrived from the robot (while connected)
    delivery: null,              // {episode, frames, delivered, not_delivered, pending} of the last ended episode
    ending: null,                // {episode, frames, delivered, pending, waited, limit} while an episode end waits on uploads
    openEpisode: null,           // the episode recorded last and not yet ended on the backend
    endRefused: null,            // {episode, reason}: the backend did not end that episode, which is still open there
    retrying: null,              // the same while a retry waits for the take's uploads
    retryRefused: null,          // why the robot's last retry did not happen (the take went on), while it records
    uploadWarning: null,         // the robot's last word on its uploads (refused, a spool it cannot write)
    backend: { down: false, since: null, error: null },
    cameraNames: [],
    phase: null,                 // the robot's last status
    episode: null,
    retried: false,
    choice: null,                // {cameras, selected} while the robot asks for the camera choice
    progress: null,
    messages: [],                // every message received on the channel, parsed
    sent: [],                    // every command sent
    stats: {},                   // camera name -> {framesDecoded, framesPerSecond, width, height}
    errors: [],
    messageCount: 0,             // progress figures asked for before the latest message are stale
    exportsBefore: null,         // the backend's count of exports when this page started watching
  };
  window.tavemo = app;
  let generation = 0;  // bumped by every (re)start, so that the loops of an older one stop
  let wakeProgress = () => {};  // ends the progress poll's current pause

  // -- HTTP -------------------------------------------------------------------------------
  async function getJson(path, params) {
    const url = new URL(path, location.origin);
    for (const [k, v] of Object.entries(params)) url.searchParams.set(k, v);
    const reply = await fetch(url, { cache: "no-store" });
    if (!reply.ok) throw new Error(`GET ${path}: ${reply.status}`);
    return reply.json();
  }

  async function postJson(path, body) {
    const reply = await fetch(new URL(path, location.origin), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!reply.ok) throw new Error(`POST ${path}: ${reply.status} ${await reply.text()}`);
    return reply.json();
  }

  // -- the backend's reachability ---------------------------------------------------------
  // Every poll reports here: the first failure is logged and shown, later ones are not (the
  // polls back off), and the recovery is logged once.
  function backendFailed(where, err) {
    if (!app.backend.down) {
      app.backend = { down: true, since: Date.now(), error: `${where}: ${err}` };
      fail("backend", `${where}: ${err}; retrying less and less often`);
      render();
    }
  }

  function backendOk() {
    if (app.backend.down) {
      const seconds = Math.round((Date.now() - app.backend.since) / 1000);
      app.backend = { down: false, since: null, error: null };
      logLine(`backend reachable again (after ${seconds} s)`);
      render();
    }
  }

  function backoff(base, failures) {
    return failures === 0 ? base : Math.min(MAX_BACKOFF_MS, base * 2 ** Math.min(failures, 10));
  }

  // -- log --------------------------------------------------------------------------------
  function logLine(text, kind) {
    const li = document.createElement("li");
    li.textContent = `${new Date().toLocaleTimeString()} ${text}`;
    if (kind) li.className = kind;
    const list = $("messages");
    list.append(li);
    while (list.children.length > MAX_LOG) list.firstElementChild.remove();
    li.scrollIntoView({ block: "nearest" });
  }

  function fail(where, err) {
    app.errors.push(`${where}: ${err}`);
    logLine(`${where}: ${err}`, "error");
  }

  // -- connection -------------------------------------------------------------------------
  function setLink(state) {
    if (state === "disconnected" && (app.phase === "ending" || app.endRequested)) app.sessionEnded = true;
    if (state !== "connected" && app.link === "connected" && app.phase) app.lastPhase = describePhase();
    if (state === "connected") app.silentFor = 0;
    app.link = state;
    render();
  }

  function closePeer() {
    const pc = app.pc;
    app.pc = null;
    app.channel = null;
    app.heardFromRobot = false;
    app.endRequested = false;
    app.phase = null;
    app.episode = null;
    app.retried = false;
    app.openEpisode = null;
    app.endRefused = null;
    app.choice = null;
    app.stats = {};
    app.silentFor = 0;
    if (pc) pc.close();
    $("videos").replaceChildren();
  }

  function start(userId) {
    generation += 1;
    closePeer();
    app.userId = userId;
    app.offerId = null;
    app.sessionEnded = false;
    app.ended = null;
    app.lastPhase = null;
    app.delivery = null;
    app.exportsBefore = null;
    app.robot = null;
    const url = new URL(location.href);
    url.searchParams.set("userId", userId);
    history.replaceState(null, "", url);
    setLink("waiting for robot");
    logLine(`waiting for a robot of user ${userId}`);
    pollOffers(generation);
    pollProgress(generation);
  }

  async function pollOffers(gen) {
    let failures = 0;
    while (gen === generation) {
      let offer = null;
      try {
        offer = await getJson("/webrtc/offer", { userId: app.userId });
        failures = 0;
        backendOk();
      } catch (err) {
        failures += 1;
        if (gen === generation) backendFailed("signalling", err);
      }
      try {
        // A new offer is the robot's next session: it replaces whatever came before. Once this
        // page has ended a session, the next one waits for Connect (or a new page load), so
        // that a page left open does not take a session meant for another one.
        if (offer && gen === generation && offer.sdp && offer.offerId !== app.offerId && !app.sessionEnded) {
          await answer(offer, gen);
        }
      } catch (err) {
        if (gen === generation) fail("answer", err);
      }
      await sleep(backoff(app.link === "connected" ? CONNECTED_POLL_MS : OFFER_POLL_MS, failures));
    }
  }

  async function answer(offer, gen) {
    closePeer();
    app.offerId = offer.offerId;
    app.robot = offer.hostname || null;
    app.ended = null;
    app.lastPhase = null;
    app.delivery = null;
    app.cameraNames = Array.isArray(offer.cameraNames) ? offer.cameraNames : [];
    setLink("waiting for robot");
    logLine(`offer ${offer.offerId} from robot ${offer.hostname || "?"}; answering`);

    // No ICE servers: the robot's offer carries its host candidates; the browser is reached
    // as a peer-reflexive address.
    const pc = new RTCPeerConnection({ iceServers: [] });
    app.pc = pc;
    pc.ontrack = (ev) => addVideo(pc, ev);
    pc.ondatachannel = (ev) => {
      if (ev.channel.label === "control" && pc === app.pc) useChannel(pc, ev.channel);
    };
    pc.onconnectionstatechange = () => {
      if (pc !== app.pc) return;
      const s = pc.connectionState;
      if (s === "connected") setLink("connected");
      else if (s === "failed" || s === "closed" || (s === "disconnected" && app.link === "connected")) {
        setLink(app.link === "connected" || app.heardFromRobot ? "disconnected" : "waiting for robot");
      }
    };
    pc.onicecandidate = (ev) => {
      const c = ev.candidate;
      if (!c || !c.candidate || pc !== app.pc) return;
      postJson("/webrtc/ice", {
        sender: "browser", userId: app.userId, candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex,
      }).catch((err) => fail("candidate", err));
    };

    await pc.setRemoteDescription({ type: "offer", sdp: offer.sdp });
    const local = await pc.createAnswer();
    await pc.setLocalDescription(local);
    if (pc !== app.pc || gen !== generation) return;
    await postJson("/webrtc/answer", {
      userId: app.userId, sdp: pc.localDescription.sdp, type: "answer", offerId: offer.offerId,
    });
    pollCandidates(pc, gen);
  }

  async function pollCandidates(pc, gen) {
    let since = 0;
    let failures = 0;
    while (pc === app.pc && gen === generation && pc.connectionState !== "closed") {
      // Once the link is up (or gone), the robot has no candidates left to send.
      if (["connected", "failed"].includes(pc.connectionState)) return;
      try {
        const reply = await getJson("/webrtc/ice", { userId: app.userId, receiver: "browser", since: String(since) });
        for (const entry of reply.candidates || []) {
          if (!entry.candidate) continue;
          try {
            await pc.addIceCandidate({ candidate: entry.candidate, sdpMid: entry.sdpMid, sdpMLineIndex: entry.sdpMLineIndex });
          } catch (err) {
            // Candidates already in the offer, or of a media section this side does not have.
          }
        }
        if (Number.isInteger(reply.nextSince)) since = reply.nextSince;
        failures = 0;
        backendOk();
      } catch (err) {
        failures += 1;
        backendFailed("candidates", err);
      }
      await sleep(backoff(CANDIDATE_POLL_MS, failures));
    }
  }

  // -- video ------------------------------------------------------------------------------
  function trackIndex(pc, transceiver) {
    return pc.getTransceivers().indexOf(transceiver);
  }

  function cameraName(index) {
    return app.cameraNames[index] || `camera ${index + 1}`;
  }

  function shortName(name) {
    return name.replace(/^observation\.images\./, "");
  }

  function addVideo(pc, ev) {
    if (pc !== app.pc || ev.track.kind !== "video") return;
    const index = trackIndex(pc, ev.transceiver);
    const figure = document.createElement("figure");
    figure.dataset.index = String(index);
    figure.dataset.mid = ev.transceiver.mid || "";
    const video = document.createElement("video");
    video.autoplay = true;
    video.muted = true;
    video.playsInline = true;
    // A stream of its own per track: the robot may put all its tracks into one stream, and a
    // video element shows only the first video track of its stream.
    video.srcObject = new MediaStream([ev.track]);
    const caption = document.createElement("figcaption");
    const name = document.createElement("span");
    name.className = "name";
    const stats = document.createElement("span");
    stats.className = "stats";
    caption.append(name, stats);
    figure.append(video, caption);
    const videos = $("videos");
    const after = [...videos.children].find((f) => Number(f.dataset.index) > index);
    videos.insertBefore(figure, after || null);
    labelVideos();
    video.play().catch(() => {});
  }

  function labelVideos() {
    for (const figure of $("videos").children) {
      const name = cameraName(Number(figure.dataset.index));
      figure.dataset.camera = name;
      figure.querySelector(".name").textContent = shortName(name);
      figure.querySelector("video").title = name;
    }
  }

  async function readStats() {
    const pc = app.pc;
    if (!pc) return {};
    const report = await pc.getStats();
    const byMid = {};
    let pair = null;  // the candidate pair the link uses
    report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") byMid[s.mid] = s;
      if (s.type === "transport" && s.selectedCandidatePairId) pair = report.get(s.selectedCandidatePairId) || pair;
    });
    if (pc === app.pc && app.link === "connected" && pair && pair.lastPacketReceivedTimestamp) {
      // The robot's peer checks the link's consent every few seconds and sends video: a link
      // that has carried nothing for long has a robot that is gone or stuck.
      const silent = Math.max(0, pair.timestamp - pair.lastPacketReceivedTimestamp);
      const wasSilent = app.silentFor >= SILENT_MS;
      app.silentFor = silent;
      if (silent >= SILENT_MS && !wasSilent) {
        app.lastPhase = describePhase();
        fail("robot", `nothing received from the robot for ${Math.round(silent / 1000)} s`);
      } else if (silent < SILENT_MS && wasSilent) {
        logLine("the robot is heard again");
      }
    }
    const result = {};
    for (const figure of $("videos").children) {
      const s = byMid[figure.dataset.mid];
      if (!s) continue;
      result[figure.dataset.camera] = {
        framesDecoded: s.framesDecoded || 0,
        framesDropped: s.framesDropped || 0,
        framesPerSecond: s.framesPerSecond || 0,
        width: s.frameWidth || 0,
        height: s.frameHeight || 0,
      };
      figure.querySelector(".stats").textContent =
        `${s.frameWidth || "?"}×${s.frameHeight || "?"} · ${Math.round(s.framesPerSecond || 0)} fps · ${s.framesDecoded || 0} frames`;
    }
    if (pc === app.pc) app.stats = result;
    return result;
  }
  app.readStats = readStats;

  // -- control channel --------------------------------------------------------------------
  function useChannel(pc, channel) {
    app.channel = channel;
    channel.onmessage = (ev) => {
      if (pc !== app.pc) return;
      let msg;
      try {
        msg = JSON.parse(typeof ev.data === "string" ? ev.data : new TextDecoder().decode(ev.data));
      } catch (err) {
        fail("robot message", `not JSON: ${ev.data}`);
        return;
      }
      app.heardFromRobot = true;
      app.messages.push(msg);
      app.messageCount += 1;
      logLine(`robot: ${JSON.stringify(msg)}`);
      onRobotMessage(msg);
      render();
      wakeProgress();  // the robot's state changed: fresh figures now rather than at the next poll
    };
    channel.onclose = () => {
      if (pc !== app.pc) return;
      app.channel = null;
      if (app.link === "connected" || app.heardFromRobot) setLink("disconnected");
    };
  }

  function count(value) {
    return Number.isInteger(value) && value >= 0 ? value : null;
  }

  function onRobotMessage(msg) {
    if (msg === null || typeof msg !== "object") return;
    app.silentFor = 0;
    if (msg.type === "camera_names" && Array.isArray(msg.names)) {
      app.cameraNames = msg.names.map(String);
      labelVideos();
      return;
    }
    switch (msg.status) {
      case "waiting":
        app.phase = "waiting";
        app.retried = false;
        app.retryRefused = null;
        if ("episode" in msg) app.episode = msg.episode;
        break;
      case "camera_selection":
        app.phase = "camera_selection";
        app.choice = {
          cameras: Array.isArray(msg.cameras) ? msg.cameras.map(String) : [],
          selected: Array.isArray(msg.selected) ? msg.selected.map(String) : [],
        };
        showChoice();
        break;
      case "recording":
        app.phase = "recording";
        if ("episode" in msg) app.episode = msg.episode;
        if (Number.isInteger(msg.episode)) app.openEpisode = msg.episode;
        if (msg.retried === false) {
          // The retry did not happen: the take goes on, with its frames.
          app.retryRefused = typeof msg.reason === "string" && msg.reason ? msg.reason : "the robot did not say why";
          logLine(`robot: episode ${app.episode} was not retried: ${app.retryRefused}`, "warning");
          break;
        }
        app.retried = msg.retried === true;
        app.retryRefused = null;
        // A new or restarted episode holds no frame yet; the next poll brings the real figure.
        if (app.progress) app.progress = { ...app.progress, episodeFrames: 0 };
        break;
      case "idle":
        app.phase = "idle";
        app.retryRefused = null;
        if ("episode" in msg) app.episode = msg.episode;
        if (msg.completed === false) {
          // The backend did not end the episode: it is still open there, and the robot asks again.
          const reason = typeof msg.reason === "string" && msg.reason ? msg.reason : "the robot did not say why";
          app.endRefused = { episode: Number.isInteger(msg.episode) ? msg.episode : app.openEpisode, reason };
          logLine(`robot: episode ${app.endRefused.episode} was not completed: ${reason}`, "warning");
        } else {
          app.endRefused = null;
          app.openEpisode = null;
        }
        if (count(msg.frames) !== null) {
          // The robot's delivery figures of the episode it just ended.
          app.delivery = {
            episode: msg.episode, frames: count(msg.frames), delivered: count(msg.delivered),
            not_delivered: count(msg.not_delivered), pending: count(msg.pending),
          };
          // Frames still pending are on their way; frames not delivered are lost.
          if (app.delivery.not_delivered) fail("delivery", `episode ${msg.episode}: ${deliveryText(app.delivery)}`);
        }
        break;
      case "ending_episode":
        // The episode end waits for its uploads to reach the backend: what is still on its way.
        app.phase = "ending_episode";
        // The robot numbers the uploads' episodes from 0; the page shows the episode being ended by
        // its own number: the one still open after a refused end, else the one recorded last.
        app.ending = {
          episode: app.endRefused ? app.endRefused.episode : app.openEpisode ?? app.episode,
          frames: count(msg.frames), delivered: count(msg.delivered),
          pending: count(msg.pending), waited: count(msg.waited),
          limit: typeof msg.limit === "number" ? msg.limit : null,
        };
        break;
      case "retrying_episode":
        // A retry waits for the take's uploads to reach the backend before it asks for the reset.
        app.phase = "retrying_episode";
        app.retrying = {
          frames: count(msg.frames), pending: count(msg.pending), waited: count(msg.waited),
          limit: typeof msg.limit === "number" ? msg.limit : null,
        };
        break;
      case "upload_warning":
        // Told once, beside whatever the robot is doing: the phase stays.
        if (msg.resumed === true) {
          // The frames reach the backend again: the warning goes, the log keeps both.
          app.uploadWarning = null;
          logLine(`robot: ${typeof msg.message === "string" ? msg.message : "uploads go through again"}`, "info");
          break;
        }
        app.uploadWarning = typeof msg.message === "string" ? msg.message : "upload problem on the robot";
        logLine(`robot: ${app.uploadWarning}`, "warning");
        break;
      case "ended":
        // The robot's last word before it closes the session.
        app.lastPhase = describePhase();
        app.phase = "ended";
        app.ended = { reason: typeof msg.reason === "string" ? msg.reason : "", error: msg.error === true };
        if (app.ended.error) fail("robot", `session ended with an error: ${app.ended.reason}`);
        break;
      default:
        if (typeof msg.status === "string") app.phase = msg.status;
    }
    if (app.phase !== "camera_selection") hideChoice();
  }

  function canSend() {
    return app.heardFromRobot && app.channel !== null && app.channel.readyState === "open";
  }

  function deliveryText(d) {
    const parts = [`${d.frames} frame(s)`];
    if (d.delivered !== null) parts.push(`${d.delivered} delivered`);
    if (d.not_delivered) parts.push(`${d.not_delivered} NOT delivered`);
    if (d.pending) parts.push(`${d.pending} on the way`);
    return parts.join(", ");
  }

  function send(command) {
    if (!canSend()) {
      fail("command", `${command.command}: the robot is not connected`);
      return false;
    }
    app.channel.send(JSON.stringify(command));
    app.sent.push(command);
    logLine(`sent: ${JSON.stringify(command)}`, "sent");
    return true;
  }
  app.send = send;

  // -- camera choice ----------------------------------------------------------------------
  function showChoice() {
    const list = $("camera-list");
    list.replaceChildren();
    for (const name of app.choice.cameras) {
      const label = document.createElement("label");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.value = name;
      box.checked = app.choice.selected.includes(name);
      label.append(box, " ", shortName(name));
      label.title = name;
      list.append(label);
    }
    $("camera-choice").hidden = false;
  }

  function hideChoice() {
    app.choice = null;
    $("camera-choice").hidden = true;
  }

  // -- rendering --------------------------------------------------------------------------
  function describePhase() {
    switch (app.phase) {
      case "waiting": return app.episode == null ? "connected" : `ready to start episode ${app.episode}`;
      case "camera_selection": return "choose the cameras to record";
      case "recording":
        if (app.retryRefused) return `recording episode ${app.episode} (not retried)`;
        return app.retried ? `recording episode ${app.episode} (retried)` : `recording episode ${app.episode}`;
      case "idle":
        if (app.endRefused) return `episode ${app.endRefused.episode} not completed (still open on the backend)`;
        return `episode ${app.episode} completed`;
      case "ending_episode": return endingText(app.ending);
      case "retrying_episode": return retryingText(app.retrying);
      case "ending": return "ending the session…";
      case "ended": return "session ended";
      case null: return "connected";
      default: return app.phase;
    }
  }

  function endingText(e) {
    if (!e || e.episode == null) return "ending the episode…";
    const pending = e.pending === null ? "" : `: ${e.pending} of ${e.frames} frame(s) still on their way to the backend`;
    const limit = e.limit === null ? "" : ` of at most ${Math.round(e.limit)} s`;
    const waited = e.waited === null ? "" : ` (${e.waited} s${limit})`;
    return `ending episode ${e.episode}${pending}${waited}`;
  }

  function retryingText(r) {
    const what = `retrying episode ${app.episode}`;
    if (!r) return `${what}…`;
    const pending = r.pending === null ? "" : `: ${r.pending} of ${r.frames} frame(s) still on their way to the backend`;
    const limit = r.limit === null ? "" : ` of at most ${Math.round(r.limit)} s`;
    const waited = r.waited === null ? "" : ` (${r.waited} s${limit})`;
    return `${what}${pending}${waited}`;
  }

  function statusText() {
    if (app.ended) {
      const next = app.sessionEnded ? "; press Connect (or reload) for the next one" : "";
      return `session ended: ${app.ended.reason || "no reason given"}${next}`;
    }
    if (app.sessionEnded) return "session ended; press Connect (or reload) for the next one";
    if (app.link !== "connected" && !app.heardFromRobot) return "–";
    const was = app.lastPhase ? ` (last status: ${app.lastPhase})` : "";
    if (app.link === "disconnected") return `robot disconnected${was}`;
    if (app.link === "connected" && app.silentFor >= SILENT_MS) {
      return `robot not answering for ${Math.round(app.silentFor / 1000)} s${was}`;
    }
    return describePhase();
  }

  // The notice next to the status: the most important thing the operator should know now.
  function notice() {
    if (app.ended && app.ended.error) return { text: `error on the robot: ${app.ended.reason}`, kind: "error" };
    if (app.backend.down) return { text: `backend unreachable (${app.backend.error})`, kind: "error" };
    if (app.retryRefused && app.phase === "recording") {
      return { text: `episode ${app.episode} was not retried: ${app.retryRefused}; its take goes on`, kind: "warning" };
    }
    if (app.endRefused && !app.ended) {
      const r = app.endRefused;
      return {
        text: `episode ${r.episode} was not completed: ${r.reason}; it is still open on the backend, whose end the ` +
          "robot asks again (also before the next episode starts)",
        kind: "warning",
      };
    }
    if (app.uploadWarning) return { text: app.uploadWarning, kind: "warning" };
    const d = app.delivery;
    if (d && d.not_delivered) return { text: `episode ${d.episode}: ${deliveryText(d)}`, kind: "warning" };
    const e = app.progress && app.progress.lastExport;
    if (app.ended && e && app.progress.exports > app.exportsBefore) {
      return { text: `exported: ${e.dataset || e.repoId}`, kind: "" };
    }
    return null;
  }

  function exportText(e) {
    const where = e.dataset ? ` → ${e.dataset}` : "";
    return `${e.repoId ?? "?"}: ${e.totalEpisodes ?? "?"} episode(s), ${e.totalFrames ?? "?"} frames${where}`;
  }

  function render() {
    // A session the robot closed with its reason is closed, not lost.
    const closed = app.ended !== null && app.link !== "connected";
    const link = $("link-state");
    link.textContent = closed ? "session closed" : app.link;
    link.className = "link " + (closed ? "closed" : app.link === "connected" ? "connected"
      : app.link === "disconnected" ? "disconnected" : "waiting");
    $("robot").textContent = app.robot || "–";
    $("status").textContent = statusText();
    const gone = !app.ended && app.heardFromRobot &&
      (app.link === "disconnected" || (app.link === "connected" && app.silentFor >= SILENT_MS));
    const bar = $("status-bar");
    bar.className = [
      app.phase === "recording" && !gone ? "recording" : "",
      gone || (app.ended && app.ended.error) || app.backend.down ? "problem" : "",
    ].filter(Boolean).join(" ");
    const n = notice();
    const noticeEl = $("notice");
    noticeEl.hidden = !n;
    noticeEl.textContent = n ? n.text : "";
    noticeEl.className = n ? n.kind : "";
    $("episode").textContent = app.episode == null ? "–" : String(app.episode);
    const p = app.progress;
    $("episode-frames").textContent = p ? String(p.episodeFrames) : "0";
    $("episodes-ended").textContent = p ? String(p.episodesEnded) : "0";
    $("frames-kept").textContent = p ? String(p.keptFrames) : "0";
    const d = app.delivery;
    const open = d && app.endRefused && app.endRefused.episode === d.episode ? " (not completed)" : "";
    $("delivery").textContent = d ? `episode ${d.episode}: ${deliveryText(d)}${open}` : "–";
    $("delivery").className = d && d.not_delivered ? "warning" : "";
    $("export").textContent = p && p.lastExport ? exportText(p.lastExport) : "–";
    const live = canSend() && !app.ended;
    $("start").disabled = !(live && app.phase === "waiting" && app.episode != null);
    $("end-episode").disabled = !(live && app.phase === "recording");
    $("retry").disabled = !(live && app.phase === "recording");
    $("end-session").disabled = !(live && app.phase !== "ending");
    $("confirm-cameras").disabled = !(live && app.phase === "camera_selection");
  }

  async function pollProgress(gen) {
    let failures = 0;
    while (gen === generation) {
      try {
        const asked = app.messageCount;
        const progress = await getJson("/api/recording", { userId: app.userId });
        if (gen === generation && asked === app.messageCount) app.progress = progress;
        if (app.exportsBefore === null && progress && Number.isInteger(progress.exports)) {
          app.exportsBefore = progress.exports;  // exports made before this page watched
        }
        failures = 0;
        backendOk();
      } catch (err) {
        // The next poll tries again; the page stays usable without the figures.
        failures += 1;
        backendFailed("progress", err);
      }
      try {
        if (app.pc) await readStats();
      } catch (err) {
        // No figures this time.
      }
      render();
      await new Promise((resolve) => {
        wakeProgress = failures ? () => {} : resolve;
        setTimeout(resolve, backoff(PROGRESS_POLL_MS, failures));
      });
    }
  }

  // -- buttons ----------------------------------------------------------------------------
  function datasetName() {
    return $("dataset-name").value.trim();
  }

  $("start").addEventListener("click", () => {
    const cmd = { command: "start" };
    if (datasetName()) cmd.repoId = datasetName();
    if (send(cmd)) app.phase = "starting";
    render();
  });
  $("end-episode").addEventListener("click", () => {
    if (send({ command: "end_episode" })) app.phase = "ending episode";
    render();
  });
  $("retry").addEventListener("click", () => {
    send({ command: "retry_episode" });
    render();
  });
  $("end-session").addEventListener("click", () => {
    const cmd = { command: "end" };
    if (datasetName()) cmd.datasetName = datasetName();
    if (send(cmd)) {
      app.phase = "ending";
      app.endRequested = true;
    }
    render();
  });
  $("confirm-cameras").addEventListener("click", () => {
    const selected = [...$("camera-list").querySelectorAll("input:checked")].map((box) => box.value);
    if (send({ command: "select_cameras", selected })) {
      app.phase = "cameras chosen";
      hideChoice();
    }
    render();
  });
  $("user-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const user = $("user").value.trim();
    if (user) start(user);
  });

  // The user comes from the address (?userId=...) or from the field, which the backend presets
  // with the signed-in user.
  const fromQuery = new URLSearchParams(location.search).get("userId");
  if (fromQuery) $("user").value = fromQuery;
  render();
  if ($("user").value.trim()) start($("user").value.trim());
})();
