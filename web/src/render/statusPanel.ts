// The health block of the left rail and the processing strip under it, both drawn
// from the state on every call.
import type { Elements } from '../dom';
import { html } from '../markup';
import { computeProcessingBacklog, PROCESSING_STATUS_ORDER, type BacklogState } from '../notes';
import { computeSyncHealth, type SyncHealthInputs } from '../syncHealth';

type StatusPanelElements = Pick<
  Elements,
  'syncHealth' | 'syncHealthLabel' | 'syncHealthDetail' | 'syncHealthCount' | 'syncRetryButton' | 'processingBacklog'
>;

export interface StatusPanelOptions {
  state: SyncHealthInputs & BacklogState;
  els: StatusPanelElements;
  now?: number;
}

const CHIP_WORDS: Record<string, string> = {
  waiting: 'waiting',
  transcribing: 'transcribing',
  organizing: 'organizing',
  needsReview: 'needs review',
};

export function renderProcessingBacklog({ state, els, now }: StatusPanelOptions): void {
  const strip = els.processingBacklog;
  if (!strip) return;
  const backlog = computeProcessingBacklog(state, now);
  if (backlog.hidden) {
    strip.textContent = '';
    strip.hidden = true;
    strip.className = 'processing-backlog';
    return;
  }
  strip.className = `processing-backlog${backlog.needsReview ? ' needs-review' : ''}${backlog.active ? ' active' : ''}`;
  const chips = PROCESSING_STATUS_ORDER.filter((key) => (backlog.counts[key] ?? 0) > 0).map(
    (key) =>
      html`<span class="${`processing-backlog-chip ${key}`}" title="${backlog.summary}">${backlog.counts[key]} ${CHIP_WORDS[key]}</span>`,
  );
  strip.innerHTML = html`<span class="processing-backlog-title">Processing</span>${chips}`.text;
  strip.hidden = false;
}

export function renderSyncHealth(options: StatusPanelOptions): void {
  const { state, els } = options;
  const health = computeSyncHealth(state);
  if (els.syncHealth) els.syncHealth.className = `sync-health ${health.kind}`;
  if (els.syncHealthLabel) els.syncHealthLabel.textContent = health.label;
  if (els.syncHealthDetail) els.syncHealthDetail.textContent = health.detail;
  if (els.syncHealthCount) {
    els.syncHealthCount.hidden = health.count === 0;
    els.syncHealthCount.textContent = String(health.count);
  }
  if (els.syncRetryButton) {
    els.syncRetryButton.textContent = health.actionLabel || 'Retry';
    els.syncRetryButton.disabled = !health.canRetry;
  }
  renderProcessingBacklog(options);
}
