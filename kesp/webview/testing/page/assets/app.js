window.appModuleRan = true; document.title = "Module ran";
