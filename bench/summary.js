'use strict';
// Per tool: output bytes, time and share saved over the corpus, counting only
// the images whose output shows the input's pixels. Read by the report and
// the chart alike.
function summarise(r) {
  const toolNames = [...new Set(r.tools.map((t) => t.tool))];
  const before = r.corpus.reduce((s, c) => s + c.bytes, 0);
  return toolNames.map((tool) => {
    const rows = r.tools.filter((t) => t.tool === tool);
    const after = rows.reduce((s, t) => s + (t.ok ? t.after : t.before), 0);
    const ms = rows.reduce((s, t) => s + (t.ok ? t.ms : 0), 0);
    return { tool, after, ms, savedPct: (100 * (before - after)) / before, broken: rows.filter((t) => !t.ok).map((t) => t.image) };
  });
}

module.exports = { summarise };
