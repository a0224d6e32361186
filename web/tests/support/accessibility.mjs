// axe-core run on the page as it stands; the serious and critical violations
// fail a test.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

/**
 * Violations allowed on purpose: one rule on one element each, with why.
 * Each is { rule, target (the element's CSS selector as axe prints it), why }.
 */
export const allowedViolations = [];

/** The serious and critical violations on the page, as one readable text ('' when none). */
export async function seriousViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const results = await axe.run(document, { resultTypes: ['violations', 'incomplete'] });
    const nodes = (v) => v.nodes.map((n) => ({ target: n.target.join(' '), impact: n.impact, summary: n.failureSummary ?? n.any.map((c) => c.message).join('; ') }));
    // axe leaves a text for review when it measured its colours but found
    // them equal, taking it for text hidden on purpose. Nothing on this page
    // is hidden that way, so a measured ratio below the needed one fails too.
    // (A text on a gradient or an image is not measured: that stays for the
    // screenshots to judge.)
    const measuredTooLow = (n) =>
      n.any.some((c) => c.data && c.data.fgColor && c.data.bgColor && c.data.contrastRatio > 0 &&
        c.data.contrastRatio < parseFloat(c.data.expectedContrastRatio));
    const unreadable = results.incomplete
      .filter((v) => v.id === 'color-contrast')
      .map((v) => ({ ...v, nodes: v.nodes.filter(measuredTooLow) }))
      .filter((v) => v.nodes.length);
    return [...results.violations, ...unreadable].map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: nodes(v) }));
  });
  const lines = [];
  for (const v of violations) {
    for (const node of v.nodes) {
      if (node.impact !== 'serious' && node.impact !== 'critical') continue;
      if (allowedViolations.some((a) => a.rule === v.id && a.target === node.target)) continue;
      lines.push(`${v.id} (${node.impact}): ${v.help}\n  at ${node.target}\n  ${node.summary.replace(/\n/g, '\n  ')}`);
    }
  }
  return lines.join('\n');
}
