// The operator page of the local backend: answers the robot's WebRTC offer for one user through
// the backend's signalling routes, shows one live video per camera, and drives the recording
// over the robot's "control" data channel (commands out, statuses in).
//
// The page's state is kept in `window.tavemo` so that it can be inspected from the browser's
// console (and by the end-to-end tests).
"use strict";

(() => {
  const OFFER_POLL_MS = 250;       // while waiting for the robot
  const CONNECTED_POLL_MS = 1000;  // while connected: only to notice the robot's next session
  const CANDIDATE_POLL_MS = 500;
  const PROGRESS_POLL_MS = 500;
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
    sessionEnded: false,         // this page ended the robot's session: the next one needs Connect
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
    if (state === "disconnected" && app.phase === "ending") app.sessionEnded = true;
    app.link = state;
    const el = $("link-state");
    el.textContent = state;
    el.className = "link " + (state === "connected" ? "connected" : state === "disconnected" ? "disconnected" : "waiting");
    render();
  }

  function closePeer() {
    const pc = app.pc;
    app.pc = null;
    app.channel = null;
    app.heardFromRobot = false;
    app.phase = null;
    app.episode = null;
    app.retried = false;
    app.choice = null;
    app.stats = {};
    if (pc) pc.close();
    $("videos").replaceChildren();
  }

  function start(userId) {
    generation += 1;
    closePeer();
    app.userId = userId;
    app.offerId = null;
    app.sessionEnded = false;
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
    while (gen === generation) {
      try {
        const offer = await getJson("/webrtc/offer", { userId: app.userId });
        // A new offer is the robot's next session: it replaces whatever came before. Once this
        // page has ended a session, the next one waits for Connect (or a new page load), so
        // that a page left open does not take a session meant for another one.
        if (gen === generation && offer.sdp && offer.offerId !== app.offerId && !app.sessionEnded) {
          await answer(offer, gen);
        }
      } catch (err) {
        if (gen === generation) fail("signalling", err);
      }
      await sleep(app.link === "connected" ? CONNECTED_POLL_MS : OFFER_POLL_MS);
    }
  }

  async function answer(offer, gen) {
    closePeer();
    app.offerId = offer.offerId;
    app.robot = offer.hostname || null;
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
    while (pc === app.pc && gen === generation && pc.connectionState !== "closed") {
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
      } catch (err) {
        fail("candidates", err);
      }
      await sleep(CANDIDATE_POLL_MS);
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
    report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") byMid[s.mid] = s;
    });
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

  function onRobotMessage(msg) {
    if (msg === null || typeof msg !== "object") return;
    if (msg.type === "camera_names" && Array.isArray(msg.names)) {
      app.cameraNames = msg.names.map(String);
      labelVideos();
      return;
    }
    switch (msg.status) {
      case "waiting":
        app.phase = "waiting";
        app.retried = false;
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
        app.retried = msg.retried === true;
        // A new or restarted episode holds no frame yet; the next poll brings the real figure.
        if (app.progress) app.progress = { ...app.progress, episodeFrames: 0 };
        break;
      case "idle":
        app.phase = "idle";
        if ("episode" in msg) app.episode = msg.episode;
        break;
      case "ended":
        // The robot's last word before it closes the session: why it ends. A session this page
        // is ending stays "ending" until the link closes.
        if (app.phase !== "ending") app.phase = "ended";
        if (typeof msg.reason === "string") logLine(`session ended: ${msg.reason}`, msg.error === true ? "error" : "");
        break;
      default:
        if (typeof msg.status === "string") app.phase = msg.status;
    }
    if (app.phase !== "camera_selection") hideChoice();
  }

  function canSend() {
    return app.heardFromRobot && app.channel !== null && app.channel.readyState === "open";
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
  function statusText() {
    if (app.sessionEnded) return "session ended; press Connect (or reload) for the next one";
    if (app.link !== "connected" && !app.heardFromRobot) return "–";
    switch (app.phase) {
      case "waiting": return app.episode == null ? "connected" : `ready to start episode ${app.episode}`;
      case "camera_selection": return "choose the cameras to record";
      case "recording": return app.retried ? `recording episode ${app.episode} (retried)` : `recording episode ${app.episode}`;
      case "idle": return `episode ${app.episode} completed`;
      case "ending": return "ending the session…";
      case null: return "connected";
      default: return app.phase;
    }
  }

  function render() {
    $("robot").textContent = app.robot || "–";
    const status = $("status");
    status.textContent = statusText();
    status.className = app.phase === "recording" ? "recording" : "";
    $("episode").textContent = app.episode == null ? "–" : String(app.episode);
    const p = app.progress;
    $("episode-frames").textContent = p ? String(p.episodeFrames) : "0";
    $("episodes-ended").textContent = p ? String(p.episodesEnded) : "0";
    $("frames-kept").textContent = p ? String(p.keptFrames) : "0";
    const live = canSend();
    $("start").disabled = !(live && app.phase === "waiting" && app.episode != null);
    $("end-episode").disabled = !(live && app.phase === "recording");
    $("retry").disabled = !(live && app.phase === "recording");
    $("end-session").disabled = !(live && app.phase !== "ending");
    $("confirm-cameras").disabled = !(live && app.phase === "camera_selection");
  }

  async function pollProgress(gen) {
    while (gen === generation) {
      try {
        const asked = app.messageCount;
        const progress = await getJson("/api/recording", { userId: app.userId });
        if (gen === generation && asked === app.messageCount) app.progress = progress;
        if (app.pc) await readStats();
        render();
      } catch (err) {
        // The next poll tries again; the page stays usable without the figures.
      }
      await new Promise((resolve) => {
        wakeProgress = resolve;
        setTimeout(resolve, PROGRESS_POLL_MS);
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
    if (send(cmd)) app.phase = "ending";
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
