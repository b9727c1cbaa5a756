"use strict";
// The development server's web app: pairing this computer, the paired
// devices, and a file browser over a device's index that drives the agent
// with commands through the /dev/ control endpoints. Inside the program the
// page talks to it over window.ObriskApp and hears back through
// "obrisk-app" events; in a plain browser it shows the code to type.

const $ = (id) => document.getElementById(id);

const state = {
  devices: [],
  deviceId: null,
  entries: [],
  folder: null,  // the open folder's path; null lists the shared folders
  thumbs: new Map(),  // path -> data URL, or null when the agent made none
};

const CHUNK_SIZE = 1024 * 1024;
const THUMB_SIZE = 128;
const THUMBS_PER_COMMAND = 24;

// ---- the server ----

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (error) {
    throw new Error("The server cannot be reached.");
  }
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch (error) {
    data = null;
  }
  if (!response.ok) throw new Error((data && data.error) || `The server answered HTTP ${response.status}.`);
  return data;
}

class CommandFailed extends Error {}

// Queues a command for the selected device and waits for its final result,
// showing both in the log (in `entry` when the caller made it).
async function runCommand(type, payload, label, entry = logCommand(type, label)) {
  try {
    const { id } = await api("POST", "/dev/commands", { deviceId: state.deviceId, type, payload });
    entry.setState("waiting for the device");
    for (;;) {
      const command = await api("GET", `/dev/commands/${encodeURIComponent(id)}?wait=20`);
      if (command.state === "done") {
        const envelope = command.result || {};
        if (envelope.ok) {
          entry.succeeded(envelope.result);
          return envelope.result || {};
        }
        entry.failed(envelope.error || "The command failed.");
        throw new CommandFailed(envelope.error || "The command failed.");
      }
      entry.setState(command.state === "delivered" ? "running" :
                     command.state === "deferred" ? "deferred by the device" : "waiting for the device");
    }
  } catch (error) {
    if (!(error instanceof CommandFailed)) entry.failed(error.message);
    throw error;
  }
}

// Runs a command for its effect: failures are already in the log.
async function act(promise) {
  try {
    return await promise;
  } catch (error) {
    return null;
  }
}

// ---- formatting ----

function formatBytes(bytes) {
  if (bytes === null || bytes === undefined) return "";
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  return unit === 0 ? `${value} ${value === 1 ? "byte" : "bytes"}` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

function formatDate(text) {
  if (!text) return "";
  const date = new Date(text);
  return isNaN(date) ? text : date.toLocaleString();
}

function joinPath(folder, name) {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

function baseName(path) {
  const cut = path.replace(/\/+$/, "").lastIndexOf("/");
  return cut < 0 ? path : path.slice(cut + 1) || path;
}

// Long texts (Base64 thumbnails) shortened for the log.
function shortened(value) {
  return JSON.stringify(value, (key, v) =>
    typeof v === "string" && v.length > 120 ? `${v.slice(0, 48)}… (${v.length} characters)` : v, 2);
}

function element(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "className") node.className = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function button(text, onclick, className = "link") {
  return element("button", { type: "button", className, onclick }, text);
}

// ---- asking for a text ----

function ask(title, label, initial) {
  const dialog = $("ask");
  $("ask-title").textContent = title;
  $("ask-label").textContent = label;
  const input = $("ask-input");
  input.value = initial || "";
  return new Promise((resolve) => {
    const done = (value) => {
      dialog.removeEventListener("close", onClose);
      resolve(value);
    };
    const onClose = () => done(dialog.returnValue === "ok" && input.value.trim() ? input.value.trim() : null);
    dialog.addEventListener("close", onClose);
    dialog.returnValue = "";
    dialog.showModal();
    input.select();
  });
}

// ---- the command log ----

function logCommand(type, label) {
  $("log-empty").hidden = true;
  const stateText = element("span", { className: "state" }, "queued");
  const detail = element("pre", {});
  detail.hidden = true;
  const extra = element("div", { className: "row" });
  const item = element("li", { dataset: { type } },
    element("div", { className: "head" },
      element("span", { className: "type" }, type),
      label ? element("span", { className: "name" }, label) : null,
      stateText),
    detail, extra);
  $("log-list").prepend(item);
  return {
    item,
    extra,
    setState(text) {
      stateText.textContent = text;
    },
    succeeded(result) {
      stateText.textContent = "done";
      stateText.className = "state ok";
      item.dataset.outcome = "ok";
      if (result && Object.keys(result).length) {
        detail.textContent = shortened(result);
        detail.hidden = false;
      }
    },
    failed(message) {
      stateText.textContent = "failed";
      stateText.className = "state error";
      item.dataset.outcome = "error";
      detail.textContent = message;
      detail.hidden = false;
    },
  };
}

// ---- connecting this computer ----

function setConnectStatus(text, kind) {
  const status = $("connect-status");
  status.textContent = text;
  status.className = "status" + (kind ? ` ${kind}` : "");
  status.dataset.state = kind || "";
}

function bridge() {
  const app = window.ObriskApp;
  return app && typeof app.postMessage === "function" ? app : null;
}

async function connectComputer() {
  const connect = $("connect-button");
  connect.disabled = true;
  $("code-box").hidden = true;
  setConnectStatus("Getting a pairing code…");
  try {
    const { code } = await api("POST", "/dev/pairing-codes", {});
    const app = bridge();
    if (app) {
      setConnectStatus("Connecting…");
      app.postMessage(JSON.stringify({ type: "pair", code }));
      // The program answers with an obrisk-app event; never lock the button for good.
      setTimeout(() => { connect.disabled = false; }, 60000);
      return;
    }
    $("pairing-code").textContent = code;
    $("code-box").hidden = false;
    setConnectStatus("");
  } catch (error) {
    setConnectStatus(error.message, "error");
  }
  connect.disabled = false;
}

window.addEventListener("obrisk-app", (event) => {
  const detail = event.detail || {};
  if (detail.type === "paired") {
    setConnectStatus("This computer is connected.", "ok");
    refreshDevices();
  } else if (detail.type === "pairFailed") {
    setConnectStatus(String(detail.message || "Pairing failed."), "error");
  } else {
    return;
  }
  $("connect-button").disabled = false;
});

// ---- devices ----

async function refreshDevices() {
  let devices;
  try {
    ({ devices } = await api("GET", "/dev/devices"));
  } catch (error) {
    return;  // shown again on the next refresh
  }
  state.devices = devices;
  const usable = devices.filter((d) => d.state !== "revoked");
  if (!devices.some((d) => d.id === state.deviceId) && usable.length) selectDevice(usable[usable.length - 1].id);
  renderDevices();
}

function renderDevices() {
  const body = $("devices-table").tBodies[0];
  body.replaceChildren();
  $("devices-empty").hidden = state.devices.length > 0;
  $("devices-table").hidden = state.devices.length === 0;
  for (const device of state.devices) {
    let space = element("span", { className: "muted" }, "not reported yet");
    if (device.totalBytes) {
      const used = element("span", {});
      used.style.width = `${Math.round(100 * (1 - device.freeBytes / device.totalBytes))}%`;
      space = element("div", {}, `${formatBytes(device.freeBytes)} free of ${formatBytes(device.totalBytes)}`,
        element("span", { className: "meter", title: "used" }, used));
    }
    const roots = element("ul", { className: "roots" });
    for (const root of device.roots) {
      roots.append(element("li", { className: root.available ? "" : "missing" },
        root.path, root.available ? "" : " (unplugged)"));
    }
    if (!device.roots.length) roots.append(element("li", { className: "muted" }, "none"));
    const row = element("tr", { className: device.id === state.deviceId ? "selected" : "", dataset: { id: device.id } },
      element("td", {}, element("strong", {}, device.name || device.id),
        element("div", { className: "muted" }, [device.platform, device.agentVersion].filter(Boolean).join(" · "))),
      element("td", {}, element("span", { className: `badge ${device.state}` }, device.state)),
      element("td", {}, space),
      element("td", {}, roots),
      element("td", { className: "num" }, device.pendingCommands),
      element("td", { className: "actions" },
        device.state === "revoked" ? null : button("Browse", () => selectDevice(device.id))));
    body.append(row);
  }
}

function selectDevice(id) {
  if (state.deviceId === id) return;
  state.deviceId = id;
  state.folder = null;
  state.entries = [];
  state.thumbs.clear();
  const device = state.devices.find((d) => d.id === id);
  $("files-device").textContent = device ? device.name || device.id : id;
  $("files").hidden = false;
  renderDevices();
  refreshIndex();
}

// ---- files ----

async function refreshIndex() {
  if (!state.deviceId) return;
  try {
    const data = await api("GET", `/dev/index?deviceId=${encodeURIComponent(state.deviceId)}`);
    state.entries = data.entries;
  } catch (error) {
    state.entries = [];
    $("files-empty").textContent = error.message;
  }
  if (state.folder !== null && !state.entries.some((e) => e.path === state.folder && e.isFolder)) state.folder = null;
  renderFiles();
}

function childrenOf(folder) {
  const list = state.entries.filter((e) => e.parentPath === folder);
  return list.sort((a, b) => (b.isFolder - a.isFolder) || a.name.localeCompare(b.name));
}

function openFolder(path) {
  state.folder = path;
  renderFiles();
}

function renderBreadcrumb() {
  const nav = $("breadcrumb");
  nav.replaceChildren(button("Shared folders", () => openFolder(null)));
  if (state.folder === null) return;
  const chain = [];
  for (let path = state.folder; path !== null;) {
    const entry = state.entries.find((e) => e.path === path);
    chain.unshift({ path, name: entry ? (entry.parentPath === null ? entry.path : entry.name) : baseName(path) });
    path = entry ? entry.parentPath : null;
  }
  for (const { path, name } of chain) {
    nav.append(element("span", { className: "sep" }, "›"), button(name, () => openFolder(path)));
  }
}

function thumbCell(entry) {
  const cell = element("div", { className: "thumb" });
  const url = state.thumbs.get(entry.path);
  if (url) cell.append(element("img", { src: url, alt: "" }));
  else cell.textContent = entry.isFolder ? "folder" : (entry.name.includes(".") ? entry.name.split(".").pop().slice(0, 4) : "file");
  return cell;
}

function renderFiles() {
  renderBreadcrumb();
  const atRoots = state.folder === null;
  for (const id of ["new-folder", "upload-input", "prune"]) $(id).disabled = atRoots;
  $("upload-label").classList.toggle("disabled", atRoots);
  const body = $("files-table").tBodies[0];
  body.replaceChildren();
  const list = childrenOf(state.folder);
  $("files-empty").hidden = list.length > 0;
  if (!list.length) {
    $("files-empty").textContent = atRoots ? "This device has not sent an index yet." : "This folder is empty.";
  }
  for (const entry of list) {
    const name = entry.isFolder ? button(atRoots ? entry.path : entry.name, () => openFolder(entry.path)) : entry.name;
    const actions = element("td", { className: "actions" });
    if (!atRoots) {
      actions.append(button("Rename", () => renameItem(entry)), button("Move", () => moveItem(entry)));
    }
    actions.append(button("Copy", () => copyItem(entry)));
    if (!entry.isFolder) actions.append(button("Download", () => downloadFile(entry)));
    if (!atRoots) actions.append(button("Delete", () => deleteItem(entry), "link danger"));
    body.append(element("tr", { dataset: { path: entry.path } },
      element("td", {}, thumbCell(entry)),
      element("td", { className: "name" }, name),
      element("td", { className: "num" }, entry.isFolder ? "" : formatBytes(entry.sizeBytes)),
      element("td", {}, formatDate(entry.modifiedAt)),
      actions));
  }
  requestThumbnails(list);
}

let thumbsInFlight = false;

async function requestThumbnails(list) {
  if (thumbsInFlight) return;
  const paths = list
    .filter((e) => !e.isFolder && (e.mimeType || "").startsWith("image/") && !state.thumbs.has(e.path))
    .slice(0, THUMBS_PER_COMMAND)
    .map((e) => e.path);
  if (!paths.length) return;
  thumbsInFlight = true;
  const result = await act(runCommand("thumbnails", { paths, size: THUMB_SIZE },
    paths.length === 1 ? "1 picture" : `${paths.length} pictures`));
  thumbsInFlight = false;
  if (!result || !result.thumbs) return;
  for (const path of paths) {
    const base64 = result.thumbs[path];
    state.thumbs.set(path, base64 ? `data:image/jpeg;base64,${base64}` : null);
  }
  renderFiles();
}

async function changeAndRefresh(promise) {
  const result = await act(promise);
  if (result) await refreshIndex();
  return result;
}

async function newFolder() {
  const name = await ask("New folder", `A folder in ${state.folder}`, "New folder");
  if (name) await changeAndRefresh(runCommand("mkdir", { path: joinPath(state.folder, name) }, name));
}

async function renameItem(entry) {
  const newName = await ask("Rename", `New name for ${entry.name}`, entry.name);
  if (newName && newName !== entry.name) {
    await changeAndRefresh(runCommand("rename", { path: entry.path, newName }, `${entry.name} → ${newName}`));
  }
}

async function moveItem(entry) {
  const to = await ask("Move", `Full destination path for ${entry.name}`, entry.path);
  if (to && to !== entry.path) await changeAndRefresh(runCommand("move", { from: entry.path, to }, `${entry.path} → ${to}`));
}

async function copyItem(entry) {
  const suggestion = entry.parentPath === null ? `${entry.path} copy` : joinPath(entry.parentPath, `Copy of ${entry.name}`);
  const to = await ask("Copy", `Full destination path for the copy of ${entry.name}`, suggestion);
  if (to) await changeAndRefresh(runCommand("copy", { from: entry.path, to }, `${entry.path} → ${to}`));
}

async function deleteItem(entry) {
  const log = logCommand("delete", entry.path);
  const result = await changeAndRefresh(runCommand("delete", { path: entry.path }, entry.path, log));
  if (!result) return;
  const restore = button("Restore", async () => {
    restore.disabled = true;
    const payload = { path: entry.path };
    if (result.trashedAs) payload.trashedAs = result.trashedAs;
    const restored = await changeAndRefresh(runCommand("restore", payload, entry.path));
    if (!restored) restore.disabled = false;
  }, "");
  restore.dataset.role = "restore";
  log.extra.append(restore);
}

async function prune() {
  await changeAndRefresh(runCommand("prune", { path: state.folder }, state.folder));
}

async function diagnostics() {
  await act(runCommand("diagnostics", {}));
}

async function refreshFiles() {
  if (state.folder !== null) await act(runCommand("list", { path: state.folder }, state.folder));
  await refreshIndex();
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(new Error(`${file.name} could not be read.`));
    reader.readAsDataURL(file);
  });
}

// From this browser to the device: the server offers the bytes as a
// download, and the agent fetches them into the open folder.
async function uploadFile(file) {
  const folder = state.folder;
  let transfer;
  try {
    transfer = await api("POST", "/dev/downloads", { base64: await readAsBase64(file) });
  } catch (error) {
    logCommand("transfer_receive", file.name).failed(error.message);
    return;
  }
  await changeAndRefresh(runCommand("transfer_receive", {
    transferId: transfer.transferId,
    totalBytes: transfer.totalBytes,
    folder,
    name: file.name,
  }, `${file.name} → ${folder}`));
}

// From the device to this browser: the agent uploads the file to the
// server, and the browser saves the bytes.
async function downloadFile(entry) {
  let transferId;
  try {
    ({ transferId } = await api("POST", "/dev/uploads", { totalBytes: entry.sizeBytes, chunkSize: CHUNK_SIZE }));
  } catch (error) {
    logCommand("transfer_send", entry.path).failed(error.message);
    return;
  }
  const sent = await act(runCommand("transfer_send", {
    transferId,
    totalBytes: entry.sizeBytes,
    chunkSize: CHUNK_SIZE,
    path: entry.path,
  }, entry.path));
  if (!sent) return;
  const response = await fetch(`/dev/transfers/${encodeURIComponent(transferId)}/bytes`);
  if (!response.ok) {
    logCommand("transfer_send", entry.path).failed(`The server has no bytes for ${entry.name} (HTTP ${response.status}).`);
    return;
  }
  const url = URL.createObjectURL(await response.blob());
  const link = element("a", { href: url, download: entry.name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// ---- start ----

function start() {
  $("connect-button").addEventListener("click", connectComputer);
  $("devices-refresh").addEventListener("click", refreshDevices);
  $("files-refresh").addEventListener("click", refreshFiles);
  $("new-folder").addEventListener("click", newFolder);
  $("prune").addEventListener("click", prune);
  $("diagnostics").addEventListener("click", diagnostics);
  $("log-clear").addEventListener("click", () => {
    $("log-list").replaceChildren();
    $("log-empty").hidden = false;
  });
  $("upload-input").addEventListener("change", (event) => {
    const [file] = event.target.files;
    event.target.value = "";
    if (file) uploadFile(file);
  });
  $("ask-cancel").addEventListener("click", () => $("ask").close("cancel"));
  $("connect-intro").textContent = bridge()
    ? "Pair Obrisk on this computer with this server in one step."
    : "Get a pairing code and type it in Obrisk on the computer you want to connect.";
  refreshDevices();
  setInterval(refreshDevices, 5000);
}

start();
