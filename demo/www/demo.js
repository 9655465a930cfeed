// The demo page: creates an operation, follows its launch link and shows the server's view of it.
// Every text that comes from the server is set as text, never as markup.
"use strict";

const POLL_MS = 1000;
const FINAL = new Set(["valid", "invalid", "cancelled", "expired"]);

function show(id, text) {
  const element = document.getElementById(id);
  element.textContent = text;
  element.hidden = false;
}

async function watch(token) {
  for (;;) {
    let view;
    try {
      const answer = await fetch("/demo/operations/" + encodeURIComponent(token), { cache: "no-store" });
      if (!answer.ok) throw new Error("HTTP " + answer.status);
      view = await answer.json();
    } catch (error) {
      show("erro", "Sem resposta do servidor: " + error.message);
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      continue;
    }
    document.getElementById("erro").hidden = true;
    show("pedido", String(view.request_id));
    const state = document.getElementById("estado");
    state.textContent = String(view.text);
    state.dataset.stage = String(view.stage);
    if (FINAL.has(view.stage)) {
      document.getElementById("assinar").disabled = false;
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

async function sign() {
  const button = document.getElementById("assinar");
  button.disabled = true;
  try {
    const answer = await fetch("/demo/operations", { method: "POST" });
    if (!answer.ok) throw new Error("HTTP " + answer.status);
    const created = await answer.json();
    const link = String(created.link);
    // Only the agent's own scheme is ever followed from here.
    if (!link.startsWith("ondrel-sign://")) throw new Error("link inesperado");
    const anchor = document.getElementById("link");
    anchor.href = link;
    anchor.textContent = link;
    document.getElementById("operacao").hidden = false;
    window.location.href = link;
    await watch(String(created.token));
  } catch (error) {
    show("erro", "Não foi possível criar a operação: " + error.message);
    button.disabled = false;
  }
}

document.getElementById("assinar").addEventListener("click", sign);
