package com.android.uiautomator.core;

import android.app.UiAutomation;
import kestrine.testing.FakeDevice;

/**
 * The shell's automation wrapper. Under the fake adb (KESTRINE_FAKE_UI set)
 * it serves the scenario file; in-process tests set `automation` and
 * `connectFailure` themselves.
 */
public class UiAutomationShellWrapper {
  public static UiAutomation automation;
  public static RuntimeException connectFailure;
  public static Boolean compressed;

  public UiAutomationShellWrapper() {}

  public void connect() {
    if (connectFailure != null) throw connectFailure;
    FakeDevice device = FakeDevice.fromEnvironment();
    if (device != null) device.connect();
  }

  public void setCompressedLayoutHeirarchy(boolean compressed) {
    UiAutomationShellWrapper.compressed = compressed;
  }

  public UiAutomation getUiAutomation() {
    FakeDevice device = FakeDevice.fromEnvironment();
    if (device != null) return device.automation();
    return automation;
  }
}
