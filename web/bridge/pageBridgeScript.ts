// The script the host runs in the page before the document's own (page-bridge.js).
import { installPageBridge, type BridgeWindow } from './pageBridge';

installPageBridge(window as Window & BridgeWindow);
